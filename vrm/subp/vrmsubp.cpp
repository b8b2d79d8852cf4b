// VrmSubP: the rendering sub-process of a port.  All of its work is the monitor's VRM_slave_main.
extern "C" int VRM_slave_main(int argc, char **argv);

int main(int argc, char **argv) { return VRM_slave_main(argc, argv); }
