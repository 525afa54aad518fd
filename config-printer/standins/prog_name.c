/* Stand-in for the control tool's program name. */
#include "control_tool.h"

const char *PROG_NAME = "awg";
