// Socket options, ioctlsocket and the address queries.
#include "sockint.h"
