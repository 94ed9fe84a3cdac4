// The telnet protocol on a modem call's network side, for callers and
// numbers that are telnet clients and servers: IAC doubled both ways,
// every option refused but BINARY, which is honoured each way, and
// CR NUL / CR LF read as the network virtual terminal's line ends while
// not binary.
#pragma once

#include <string>

#include "data.h"

namespace pc {

class Telnet {
 public:
  enum : byte { kIac = 255, kDont = 254, kDo = 253, kWont = 252, kWill = 251, kSb = 250,
                kSe = 240, kBinary = 0 };

  // Bytes from the network: the data in them to *data, the answers to
  // their negotiation to *reply (for the network).
  void decode(const byte* p, std::size_t n, std::string* data, std::string* reply);
  // Bytes for the network.
  std::string encode(const byte* p, std::size_t n);

 private:
  enum class In { Data, Cr, Iac, Option, Sub, SubIac };
  void option(byte cmd, byte opt, std::string* reply);

  In in_ = In::Data;
  byte cmd_ = 0;
  bool binary_in_ = false, binary_out_ = false;
  bool cr_out_ = false;  // a CR went out; what follows it says whether a NUL must
};

}  // namespace pc
