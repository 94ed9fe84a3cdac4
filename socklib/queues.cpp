// The transmit and receive byte queues of a socket record.
#include "sockint.h"
