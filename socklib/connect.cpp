// socket, bind, listen, accept, connect, closesocket.
#include "sockint.h"
