// The background pump, the timer-tick body and the short wait.
#include "sockint.h"
#include "sockutil.h"

void socklib_do_int1C(void) {}
