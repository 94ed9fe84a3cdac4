// A capture file read while the program still writes it: every frame
// written so far is there, whole, with nothing held back for a flush.
#include "capture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pcap_file.h"

namespace {

TEST(Capture, EveryFrameIsAWholeRecordAsSoonAsItIsWritten) {
  char path[] = "/tmp/capture_testXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::string why;
  auto cap = resident::Capture::open(path, resident::Framing::Ethernet, &why);
  ASSERT_TRUE(cap) << why;
  // sizes around stdio's buffer, which cut records in two before
  std::vector<std::vector<std::uint8_t>> sent;
  for (std::size_t len : {60u, 1514u, 4000u, 4096u, 15414u, 61u, 9000u}) {
    std::vector<std::uint8_t> f(len);
    for (std::size_t i = 0; i < len; ++i) f[i] = std::uint8_t(i * 7 + sent.size());
    cap->write(f.data(), f.size());
    sent.push_back(f);
    std::string err;
    auto got = capture::frames(path, &err);
    ASSERT_EQ(got, sent) << "after " << sent.size() << " frames " << err;
  }
  cap.reset();
  EXPECT_EQ(capture::frames(path), sent);
  unlink(path);
}

}  // namespace
