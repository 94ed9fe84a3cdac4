// PC_PCAP: every frame of the virtual LAN into a capture file (libpcap's
// format, Ethernet link type), readable by tcpdump, tshark and Wireshark.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct pcap;
struct pcap_dumper;

namespace resident {

class Capture {
 public:
  // nullptr and a reason if the file cannot be written.
  static std::unique_ptr<Capture> open(const std::string& path, std::string* error);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  void write(const std::uint8_t* frame, std::size_t len);
  void flush();

 private:
  Capture(pcap* p, pcap_dumper* d) : pcap_(p), dumper_(d) {}
  pcap* pcap_;
  pcap_dumper* dumper_;
  std::chrono::steady_clock::time_point last_flush_{};
};

}  // namespace resident
