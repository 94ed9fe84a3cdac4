// Stand-in for the library's per-tick work until the background pump is
// built; the pump's own file replaces this one.
#include "sockutil.h"

void socklib_do_int1C(void) {}
