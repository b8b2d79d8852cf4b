// pfrun: runs Plenfold script files through the library.
#include <cstdio>

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: pfrun FILE.pf ...\n");
        return 2;
    }
    printf("pfrun: the library is built; running Plenfold scripts is not there yet (%s not run).\n",
           argv[1]);
    return 0;
}
