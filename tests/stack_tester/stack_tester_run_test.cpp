// build/bin/stack_tester as a process on the real resident stack, with the
// virtual LAN confined to loopback and captured.
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "scratch_dir.h"

namespace {

struct Bootp {
  int requests = 0;  // 68 -> 67, op 1
  int replies = 0;   // 67 -> 68, op 2
};

// Counts the BOOTP datagrams on the captured Ethernet.
Bootp scan_capture(const std::string& path) {
  Bootp seen;
  char err[PCAP_ERRBUF_SIZE];
  pcap_t* p = pcap_open_offline(path.c_str(), err);
  if (p == nullptr) {
    ADD_FAILURE() << "capture " << path << ": " << err;
    return seen;
  }
  EXPECT_EQ(pcap_datalink(p), DLT_EN10MB);
  pcap_pkthdr* h;
  const unsigned char* f;
  while (pcap_next_ex(p, &h, &f) == 1) {
    if (h->caplen < 14 + 20 + 8 + 1) continue;
    if (f[12] != 0x08 || f[13] != 0x00) continue;  // IPv4
    const unsigned char* ip = f + 14;
    unsigned ihl = (ip[0] & 0x0F) * 4u;
    if (ip[9] != 17 || h->caplen < 14 + ihl + 8 + 1) continue;  // UDP
    const unsigned char* udp = ip + ihl;
    unsigned sport = unsigned(udp[0] << 8 | udp[1]);
    unsigned dport = unsigned(udp[2] << 8 | udp[3]);
    unsigned op = udp[8];
    if (sport == 68 && dport == 67 && op == 1) seen.requests++;
    if (sport == 67 && dport == 68 && op == 2) seen.replies++;
  }
  pcap_close(p);
  return seen;
}

TEST(StackTesterRun, ProbesTheRealStackAndGetsABootpAnswer) {
  ScratchDir dir("stack_tester_run");  // removed also when an assertion fails
  ASSERT_TRUE(dir.ok());
  std::string pcap = dir / "lan.pcap";
  std::string out = dir / "out.txt";

  // Two runs on the same settings print the same text, "Stack DS" included.
  std::string texts[2];
  for (std::string& text : texts) {
    // (no host forward: whether its port is free would change the text)
    std::string cmd = "env PC_ISOLATE=1 PC_FORWARD= PC_PCAP='" + pcap + "' '" STACK_TESTER_BIN
                      "' >'" + out + "' </dev/null";
    int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    if (FILE* fp = std::fopen(out.c_str(), "rb")) {
      char buf[4096];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) text.append(buf, n);
      std::fclose(fp);
    }
  }
  EXPECT_EQ(texts[0], texts[1]);
  const std::string& text = texts[1];
  EXPECT_NE(text.find("\r\n\r\nSoftware Interrupt: 0x61\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\nReturn Code: 0\r\n"), std::string::npos) << text;

  Bootp seen = scan_capture(pcap);
  EXPECT_EQ(seen.requests, 1);
  EXPECT_GE(seen.replies, 1);

}

}  // namespace
