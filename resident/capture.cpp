/*
 * Writes link frames to a pcap file. libpcap creates it and writes the file header; after that
 * each record goes straight to the file descriptor, bypassing the dumper's buffer. The first write
 * error ends the capture for good, and later calls to write return at once.
 */
#include "capture.h"

#include <pcap/pcap.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace resident {

std::unique_ptr<Capture> Capture::open(const std::string& path, Framing framing,
                                       std::string* error) {
  pcap_t* p = pcap_open_dead(framing == Framing::Ethernet ? DLT_EN10MB : DLT_RAW, 65535);
  // Cleared so that a leftover value isn't taken for the reason pcap_dump_open failed; with errno
  // still 0, libpcap's own text is used.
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
  // The file header must leave the stdio buffer before write uses the descriptor directly, or it
  // would land after the first records.
  if (pcap_dump_flush(d) != 0 || std::ferror(pcap_dump_file(d))) {
    *error = std::strerror(errno != 0 ? errno : EIO);
    pcap_dump_close(d);
    pcap_close(p);
    return nullptr;
  }
  return std::unique_ptr<Capture>(new Capture(p, d, fileno(pcap_dump_file(d)), path));
}

Capture::~Capture() {
  pcap_dump_close(dumper_);
  pcap_close(pcap_);
}

void Capture::write(const std::uint8_t* frame, std::size_t len) {
  if (failed_) return;
  // The record goes out whole in one write, past the stdio buffer: a
  // reader following the file live never sees half a packet, and nothing
  // waits in a buffer for the next frame.
  timeval tv{};
  gettimeofday(&tv, nullptr);
  std::uint32_t head[4] = {std::uint32_t(tv.tv_sec), std::uint32_t(tv.tv_usec),
                           std::uint32_t(len), std::uint32_t(len)};
  iovec iov[2] = {{head, sizeof head}, {const_cast<std::uint8_t*>(frame), len}};
  std::size_t left = sizeof head + len;
  int at = 0;
  while (left > 0) {
    ssize_t n = ::writev(fd_, iov + at, 2 - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      stop(n < 0 ? errno : ENOSPC);
      return;
    }
    // A short write resumes where it stopped: 20 bytes taken of a 60-byte frame's record finish
    // the 16-byte head and 4 bytes of frame, leaving 56.
    left -= std::size_t(n);
    while (at < 2 && std::size_t(n) >= iov[at].iov_len) n -= ssize_t(iov[at++].iov_len);
    if (at < 2) {
      iov[at].iov_base = static_cast<char*>(iov[at].iov_base) + n;
      iov[at].iov_len -= std::size_t(n);
    }
  }
}

void Capture::stop(int err) {
  failed_ = true;
  std::fprintf(stderr, "resident: PC_PCAP=%s: cannot write: %s; capture stopped\n",
               path_.c_str(), std::strerror(err));
}

}  // namespace resident
