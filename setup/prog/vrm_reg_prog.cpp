// vrm_reg: the logon tuner, started at every logon from the Run key.
#include "setup/setup_tools.h"

int main() { return vrm_reg_main(); }
