// Compiles api.h as the resident stack does: host networking headers and
// the host's u_int/u_long in the same translation unit.
#include <netinet/in.h>
#include <sys/socket.h>

#include "api.h"

static_assert(sizeof(u_long) == sizeof(unsigned long));

int headers_host_side_block_length() {
  API_UDPSEND_STRUCT b{};
  b.ctrl.length = API_LEN_UDPSEND;
  b.src_port = ntohs(htons(68));
  return b.ctrl.length + b.src_port;
}
