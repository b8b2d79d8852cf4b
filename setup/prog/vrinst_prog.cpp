// vrinst: installs the card driver's service and the port monitor from ".\vra.inf".
#include "setup/setup_tools.h"

int main() { return vrinst_main(); }
