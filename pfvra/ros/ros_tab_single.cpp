// Constant tables generated into ros_tab_single.inc (see scripts/gen_codepages.py).
#include "pfvra/ros/ros_private.h"

#include "pfvra/ros/ros_tab_single.inc"
