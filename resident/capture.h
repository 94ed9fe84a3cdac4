// PC_PCAP: every frame of the stack's link into a capture file (libpcap's
// format; Ethernet link type, or raw IP for a link without Ethernet),
// readable by tcpdump, tshark and Wireshark.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "link.h"

struct pcap;
struct pcap_dumper;

namespace resident {

class Capture {
 public:
  // nullptr and a reason if the file cannot be written (its header is
  // written through at once, so a full device shows here).
  static std::unique_ptr<Capture> open(const std::string& path, Framing framing,
                                       std::string* error);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // Each frame is one whole record in the file at once. A file that stops
  // taking frames is said once on stderr, and the capture ends there; the
  // stack goes on.
  void write(const std::uint8_t* frame, std::size_t len);

 private:
  Capture(pcap* p, pcap_dumper* d, int fd, std::string path)
      : pcap_(p), dumper_(d), fd_(fd), path_(std::move(path)) {}
  void stop(int err);  // says why, once; no record is written after
  pcap* pcap_;
  pcap_dumper* dumper_;
  int fd_;  // the dump's file, written past its stdio buffer
  std::string path_;
  bool failed_ = false;
};

}  // namespace resident
