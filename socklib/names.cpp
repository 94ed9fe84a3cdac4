// Service, protocol and host look-ups, the inet_ and byte-order calls, the address helpers.
#include "sockint.h"
