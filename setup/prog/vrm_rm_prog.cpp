// vrm_rm: removes the port monitor and the card driver's service and restores the memory values.
#include "setup/setup_tools.h"

int main() { return vrm_rm_main(); }
