// pfadiag: opens the diagnostics window on "pfadiag.ini" of the current directory.  The window is
// headless: "--run N" presses test button N, waits for its script and prints the results panel;
// without it the program shows its window's state and ends, as pressing OK would.
#include "pfadiag/pfadiag.h"

#include <cstdlib>
#include <cstring>

int main(int argc, char **argv)
{
    int button = 0;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--run") && i + 1 < argc) {
            button = atoi(argv[++i]);
        } else if (!strcmp(argv[i], "--help")) {
            printf("usage: pfadiag [--run N]\n  --run N  run the script of test button N (1-9) and print the results\n");
            return 0;
        } else {
            fprintf(stderr, "pfadiag: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    diag_reset();
    if (!diag_window_create(nullptr))
        return 1;
    int status = 0;
    if (button >= 1 && button <= 9) {
        int index = DIAG_CTL_BUTTON1 + button - 1;
        if (!diag.active[index]) {
            fprintf(stderr, "pfadiag: test button %d is not named in pfadiag.ini\n", button);
            status = 2;
        } else {
            diag_test_button_clicked(index);
            diag_wait_test();
            printf("%s", diag.panel);
            status = strstr(diag.panel, "Test OK.") ? 0 : 1;
        }
    } else {
        printf("%s\n", diag.window_title);
        for (int i = DIAG_CTL_BUTTON1; i <= DIAG_CTL_BUTTON9; i++)
            if (diag.active[i]) {
                char caption[68];
                GetDlgItemTextA(diag.window, i, caption, sizeof caption);
                printf("  button %d: %s\n", i - DIAG_CTL_BUTTON1 + 1, caption);
            }
    }
    diag_window_destroy();
    return status;
}
