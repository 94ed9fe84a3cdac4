// The frames of a capture file (PC_PCAP), in order, for checks on what
// crossed a link.
#pragma once

#include <pcap/pcap.h>

#include <cstdint>
#include <string>
#include <vector>

namespace capture {

using Frame = std::vector<std::uint8_t>;

// Empty, and the reason in *error, when the file cannot be read.
inline std::vector<Frame> frames(const std::string& path, std::string* error = nullptr) {
  std::vector<Frame> out;
  char err[PCAP_ERRBUF_SIZE];
  pcap_t* p = pcap_open_offline(path.c_str(), err);
  if (p == nullptr) {
    if (error) *error = err;
    return out;
  }
  pcap_pkthdr* h;
  const unsigned char* f;
  while (pcap_next_ex(p, &h, &f) == 1) out.emplace_back(f, f + h->caplen);
  pcap_close(p);
  return out;
}

}  // namespace capture
