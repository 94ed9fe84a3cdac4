// Compiled against the installed headers only: the kit's error names keep
// the kit's numbers whatever standard headers come before or after.
#include <cerrno>
#include <string>

#include <socklib/socket.h>

#include <cerrno>
#include <cstdio>
#include <errno.h>
#include <system_error>
#include <vector>

static_assert(EWOULDBLOCK == 35);
static_assert(EINVAL == 22);
static_assert(ENETDOWN == 50);
static_assert(ECONNRESET == 54);
static_assert(ETIMEDOUT == 60);
static_assert(ENOTOPEN == 99);
// The host's numbers stay reachable through std::errc.
static_assert(static_cast<int>(std::errc::timed_out) != ETIMEDOUT);

int errno_names_main() { return global_socket_error == EWOULDBLOCK; }
