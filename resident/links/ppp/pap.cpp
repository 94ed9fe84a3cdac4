/*
 * Sends a login request and repeats it on a timer until a reply settles it or the tries run out.
 * start() begins the exchange, tick() repeats the request and input() takes the reply. Both act
 * only while active_ is set, and the outcome goes to the engine.
 */
#include "pap.h"

#include "engine.h"

namespace resident::ppp {

namespace {

enum : std::uint8_t { kAuthReq = 1, kAuthAck = 2, kAuthNak = 3 };

// The peer's message, fit for a trace line: printable ASCII, short.
std::string printable(const std::uint8_t* p, std::size_t len) {
  std::string s;
  for (std::size_t i = 0; i < len && s.size() < 80; ++i) s += (p[i] >= 0x20 && p[i] < 0x7F) ? char(p[i]) : '?';
  return s;
}

}  // namespace

void Pap::start(Time now) {
  active_ = true;
  tries_ = e_.config().timing.max_configure;
  e_.trace("pap: authenticating (user name and password not shown)");
  send(now);
}

void Pap::send(Time now) {
  const std::string& u = e_.config().user;
  const std::string& w = e_.config().password;
  // A fresh id per try makes input() ignore a late answer to an earlier one; the zeros are filled
  // with the total length below.
  Bytes pkt{kAuthReq, ++id_, 0, 0};
  pkt.push_back(static_cast<std::uint8_t>(u.size()));
  pkt.insert(pkt.end(), u.begin(), u.end());
  pkt.push_back(static_cast<std::uint8_t>(w.size()));
  pkt.insert(pkt.end(), w.begin(), w.end());
  pkt[2] = static_cast<std::uint8_t>(pkt.size() >> 8);
  pkt[3] = static_cast<std::uint8_t>(pkt.size());
  --tries_;
  timer_ = now + e_.config().timing.restart;
  e_.send_packet(kProtoPap, pkt);
}

void Pap::tick(Time now) {
  if (!active_ || !timer_ || now < *timer_) return;
  timer_.reset();
  // send() counts down, so max_configure = 3 gives three requests, then failure once the third
  // wait expires.
  if (tries_ > 0) {
    send(now);
    return;
  }
  active_ = false;
  e_.fail(Reason::no_answer, "no answer to PAP authentication");
}

void Pap::input(const std::uint8_t* p, std::size_t len) {
  if (!active_ || len < 4) return;
  std::size_t plen = get16(p + 2);
  if (plen < 4 || plen > len || p[1] != id_) return;
  std::string msg;
  // A message length that overruns the packet only loses the text: with plen 10, at most 5 bytes
  // fit.
  if (plen >= 5 && p[4] <= plen - 5) msg = printable(p + 5, p[4]);
  if (p[0] == kAuthAck) {
    active_ = false;
    timer_.reset();
    e_.trace("pap: accepted" + (msg.empty() ? std::string() : " (" + msg + ")"));
    e_.auth_done();
  } else if (p[0] == kAuthNak) {
    active_ = false;
    timer_.reset();
    e_.fail(Reason::auth_refused,
            "peer refused our PAP user name and password" + (msg.empty() ? std::string() : ": " + msg));
  }
}

}  // namespace resident::ppp
