// recv, recvfrom, send, sendto.
#include "sockint.h"
