// SOCKET.CFG, the environment overrides and the text routines.
#include "sockint.h"
