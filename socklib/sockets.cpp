// The socket table and the library's start and end.
#include "sockint.h"
