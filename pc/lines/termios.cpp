// Speed and framing of a host tty.
#include <fcntl.h>
#include <termios.h>

#include <algorithm>

#include "backends.h"

namespace pc {

namespace {

speed_t speed_code(unsigned baud) {
  static const struct {
    unsigned baud;
    speed_t code;
  } table[] = {{50, B50},       {75, B75},       {110, B110},     {134, B134},
               {150, B150},     {200, B200},     {300, B300},     {600, B600},
               {1200, B1200},   {1800, B1800},   {2400, B2400},   {4800, B4800},
               {9600, B9600},   {19200, B19200}, {38400, B38400}, {57600, B57600},
               {115200, B115200}};
  // The table must stay in ascending order, since the last entry not above baud wins: 14400 gives
  // B9600, anything over 115200 gives B115200, and less than 50 stays at B50.
  speed_t code = B50;
  for (const auto& e : table) {
    if (e.baud <= baud) code = e.code;  // the nearest standard speed below
  }
  return code;
}


}  // namespace

void set_nonblocking(int fd) {
  int fl = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}


namespace {

void set_framing(termios& t, const LineParams& p) {
  // Every framing bit is cleared first, because the settings below are only ORed in and old ones
  // would mix with them.
  t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CMSPAR);
  static const tcflag_t sizes[4] = {CS5, CS6, CS7, CS8};
  // Out-of-range sizes are clamped: 7 picks index 2, CS7, and 9 becomes CS8.
  t.c_cflag |= sizes[std::clamp(p.data_bits, 5, 8) - 5];
  switch (p.parity) {
    case 'O': t.c_cflag |= PARENB | PARODD; break;
    case 'E': t.c_cflag |= PARENB; break;
    // CMSPAR makes the parity bit constant: with PARODD it is mark, without it space.
    case 'M': t.c_cflag |= PARENB | PARODD | CMSPAR; break;
    case 'S': t.c_cflag |= PARENB | CMSPAR; break;
    default: break;
  }
  if (p.stop_bits == 2) t.c_cflag |= CSTOPB;
  cfsetispeed(&t, speed_code(p.baud));
  cfsetospeed(&t, speed_code(p.baud));
}

}  // namespace

bool apply_termios(int fd, const LineParams& p) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return false;
  // Must come before set_framing(), because cfmakeraw() itself sets eight bits and no parity.
  // CLOCAL then ignores the modem control lines, and CREAD enables receiving.
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  set_framing(t, p);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return tcsetattr(fd, TCSANOW, &t) == 0;
}

// Unlike apply_termios(), this keeps the tty's other modes and changes only framing and speed.
bool apply_speed(int fd, const LineParams& p) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return false;
  set_framing(t, p);
  return tcsetattr(fd, TCSANOW, &t) == 0;
}

}  // namespace pc
