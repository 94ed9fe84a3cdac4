/*
 * Writes link frames to a capture file through libpcap. open() hands out an object only after the
 * file header was flushed without an error; write() then stamps each frame with the wall clock and
 * appends it. Once written() sees a stream error it sets failed_, and from then on write() and
 * flush() do nothing.
 */
#include "capture.h"

#include <pcap/pcap.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace resident {

std::unique_ptr<Capture> Capture::open(const std::string& path, Framing framing,
                                       std::string* error) {
  pcap_t* p = pcap_open_dead(framing == Framing::Ethernet ? DLT_EN10MB : DLT_RAW, 65535);
  // Cleared so that a nonzero value further down comes from opening or flushing the file, not from
  // something earlier.
  errno = 0;
  if (p == nullptr) {
    *error = "cannot set up a capture";
    return nullptr;
  }
  pcap_dumper_t* d = pcap_dump_open(p, path.c_str());
  if (d == nullptr) {
    *error = errno != 0 ? std::strerror(errno) : pcap_geterr(p);
    pcap_close(p);
    return nullptr;
  }
  if (pcap_dump_flush(d) != 0 || std::ferror(pcap_dump_file(d))) {
    *error = std::strerror(errno != 0 ? errno : EIO);
    pcap_dump_close(d);
    pcap_close(p);
    return nullptr;
  }
  return std::unique_ptr<Capture>(new Capture(p, d, path));
}

Capture::~Capture() {
  pcap_dump_close(dumper_);
  pcap_close(pcap_);
}

bool Capture::written() {
  if (failed_) return false;
  if (!std::ferror(pcap_dump_file(dumper_))) return true;
  failed_ = true;
  std::fprintf(stderr, "resident: PC_PCAP=%s: cannot write: %s; capture stopped\n",
               path_.c_str(), std::strerror(errno != 0 ? errno : EIO));
  return false;
}

void Capture::write(const std::uint8_t* frame, std::size_t len) {
  if (failed_) return;
  pcap_pkthdr h{};
  gettimeofday(&h.ts, nullptr);
  h.caplen = bpf_u_int32(len);
  h.len = bpf_u_int32(len);
  pcap_dump(reinterpret_cast<u_char*>(dumper_), &h, frame);
  // A capture should be readable while the program still runs, without a
  // flush per frame at full speed.
  auto now = std::chrono::steady_clock::now();
  // With a flush at 0 ms, a frame at 40 ms stays buffered and one at 101 ms pushes out both.
  if (now - last_flush_ > std::chrono::milliseconds(100)) {
    pcap_dump_flush(dumper_);
    last_flush_ = now;
  }
  written();
}

void Capture::flush() {
  if (failed_) return;
  pcap_dump_flush(dumper_);
  written();
}

}  // namespace resident
