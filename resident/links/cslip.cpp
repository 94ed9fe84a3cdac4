// Compressed SLIP (RFC 1144 over RFC 1055).
#include "links/cslip.h"

namespace resident::links {

const std::vector<std::uint8_t>& Cslip::outgoing(const std::uint8_t* ip, std::size_t n,
                                                 vj::Type* type) {
  if (!on_ || n == 0) {
    out_.assign(ip, ip + n);
    *type = vj::Type::Ip;
    return out_;
  }
  *type = tx_.compress(ip, n, &out_);
  vj::mark_for_slip(*type, &out_);
  return out_;
}

bool Cslip::incoming(const std::uint8_t* p, std::size_t n, std::vector<std::uint8_t>* ip,
                     bool* switched_on) {
  *switched_on = false;
  vj::Type t = n > 0 ? vj::slip_type(p[0]) : vj::Type::Ip;
  if (t == vj::Type::Ip) {
    ip->assign(p, p + n);
    return true;
  }
  if (!on_) *switched_on = on_ = true;
  return rx_.decompress(t, p, n, ip);
}

void Cslip::reset() {
  done_tx_ += tx_.counters();
  done_rx_ += rx_.counters();
  on_ = configured_;
  tx_ = vj::Compressor(kSlots, kMayLeaveOutSlot);
  rx_ = vj::Decompressor(kSlots);
}

}  // namespace resident::links
