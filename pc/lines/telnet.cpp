/*
 * Separates telnet commands from data arriving from the network and escapes data going out.
 * decode() is a state machine fed one byte at a time, and its state outlives the call, so a
 * command split over two reads is still understood. Negotiation goes through option(), which
 * writes the answers and sets the BINARY flags that decide how decode() and encode() treat a CR.
 * No method resets this state, so each connection needs a fresh object.
 */
#include "telnet.h"

namespace pc {

namespace {
constexpr byte kCr = 13, kLf = 10;
}

void Telnet::option(byte cmd, byte opt, std::string* reply) {
  auto say = [&](byte c) {
    *reply += char(kIac);
    *reply += char(c);
    *reply += char(opt);
  };
  // A refusal answers every offer; BINARY is answered only when its state
  // changes, so two ends cannot loop.
  bool binary = opt == kBinary;
  // WILL and WONT are about what the peer sends, so they govern decode(); DO and DONT are about
  // what we send, so they govern encode().
  bool& mine = cmd == kWill || cmd == kWont ? binary_in_ : binary_out_;
  bool on = cmd == kWill || cmd == kDo;
  if (!binary) {
    if (on) say(cmd == kWill ? kDont : kWont);
    return;
  }
  if (mine == on) return;
  mine = on;
  if (cmd == kWill) say(kDo);
  else if (cmd == kWont) say(kDont);
  else if (cmd == kDo) say(kWill);
  else say(kWont);
}

void Telnet::decode(const byte* p, std::size_t n, std::string* data, std::string* reply) {
  for (std::size_t i = 0; i < n; ++i) {
    byte b = p[i];
    switch (in_) {
      case In::Cr:
        in_ = In::Data;
        if (b == 0) break;  // CR NUL is a CR alone
        // Any other byte after a CR is handled as usual, so CR LF yields both.
        [[fallthrough]];
      case In::Data:
        if (b == kIac) in_ = In::Iac;
        else {
          *data += char(b);
          if (b == kCr && !binary_in_) in_ = In::Cr;
        }
        break;
      case In::Iac:
        if (b == kIac) {
          *data += char(kIac);
          in_ = In::Data;
        } else if (b >= kWill && b <= kDont) {
          cmd_ = b;
          in_ = In::Option;
        } else {
          in_ = b == kSb ? In::Sub : In::Data;  // NOP, GA, AYT...: nothing to pass on
        }
        break;
      case In::Option:
        option(cmd_, b, reply);
        in_ = In::Data;
        break;
      case In::Sub:
        if (b == kIac) in_ = In::SubIac;
        break;
      case In::SubIac:
        in_ = b == kSe ? In::Data : In::Sub;
        break;
    }
  }
}

std::string Telnet::encode(const byte* p, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    byte b = p[i];
    // CR 'A' goes out as CR NUL 'A', while CR LF is unchanged. A CR that ends one call is settled
    // by the first byte of the next.
    if (cr_out_ && b != kLf) out += '\0';
    cr_out_ = b == kCr && !binary_out_;
    out += char(b);
    if (b == kIac) out += char(kIac);
  }
  return out;
}

}  // namespace pc
