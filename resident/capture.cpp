#include "capture.h"

#include <pcap/pcap.h>
#include <sys/time.h>

namespace resident {

std::unique_ptr<Capture> Capture::open(const std::string& path, std::string* error) {
  pcap_t* p = pcap_open_dead(DLT_EN10MB, 65535);
  if (p == nullptr) {
    *error = "cannot set up a capture";
    return nullptr;
  }
  pcap_dumper_t* d = pcap_dump_open(p, path.c_str());
  if (d == nullptr) {
    *error = pcap_geterr(p);
    pcap_close(p);
    return nullptr;
  }
  return std::unique_ptr<Capture>(new Capture(p, d));
}

Capture::~Capture() {
  pcap_dump_close(dumper_);
  pcap_close(pcap_);
}

void Capture::write(const std::uint8_t* frame, std::size_t len) {
  pcap_pkthdr h{};
  gettimeofday(&h.ts, nullptr);
  h.caplen = bpf_u_int32(len);
  h.len = bpf_u_int32(len);
  pcap_dump(reinterpret_cast<u_char*>(dumper_), &h, frame);
  // A capture should be readable while the program still runs, without a
  // flush per frame at full speed.
  auto now = std::chrono::steady_clock::now();
  if (now - last_flush_ > std::chrono::milliseconds(100)) {
    pcap_dump_flush(dumper_);
    last_flush_ = now;
  }
}

void Capture::flush() { pcap_dump_flush(dumper_); }

}  // namespace resident
