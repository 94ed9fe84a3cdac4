// The dial-up story over PPP: the modem program calls Debian's slirp in its
// PPP mode (kept on loopback), MODEMRUN dials with examples/isp.scr and
// ends, and programs one after another run PPP over the same call: each
// resolves a name through slirp to the tests' own responder.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modem_program.h"
#include "peers.h"
#include "scratch_dir.h"

namespace {

TEST(DialUpPpp, ProgramsOneAfterAnotherRunPppOverTheCallModemrunBroughtUp) {
  ASSERT_EQ(access("/usr/bin/slirp-fullbolt", X_OK), 0)
      << "Debian's slirp package is missing (./kit test installs it)";
  TempDir home;
  std::ofstream(home.path + "/.slirprc") << "dns 127.0.0.1\nhost addr 127.0.0.1\n";
  ModemProgram m({"PC_MODEM_BOOK=5551212=exec:slirp-fullbolt ppp", "HOME=" + home.path});

  Process dial(MODEMRUN_PATH, {"/c:1", "/b:38400", "/f:" ISP_SCRIPT},
               {"PC_COM1=" + m.link, "PC_STACK=off", "NO_COLOR=1"});
  ASSERT_EQ(dial.wait(30s), 0) << dial.out() << dial.err();
  EXPECT_NE(dial.out().find("SLiRP Ready"), std::string::npos) << dial.out();

  // The resolver asks slirp's host alias, which is the tests' responder.
  rt::DnsResponder dns(std::map<std::string, std::vector<std::string>>{{"printer.example", {"192.0.2.5"}}});
  ScratchDir dir("dialup_ppp");
  dir.write("SOCKET.CFG", "IP 10.0.2.15\r\nDNS1 10.0.2.2\r\n");
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("program " + std::to_string(run));
    Process p(DNS_CLIENT_PATH, {"printer.example"},
              {"PC_COM1=" + m.link, "PC_LINK=ppp:COM1", "PC_ISOLATE=1", "PC_FORWARD=",
               "PC_DNS_PORT=" + std::to_string(dns.port()), "NO_COLOR=1"},
              dir.path());
    EXPECT_EQ(p.wait(30s), 0) << p.err();
    EXPECT_NE(p.out().find("\r\nDNS Client: IP = 192.0.2.5 \r\n"), std::string::npos)
        << p.out() << p.err();
    EXPECT_EQ(p.err(), "");
  }
  EXPECT_GE(dns.queries(), 2);
  EXPECT_EQ(m.stop(), 0) << m.p->err();
}

}  // namespace
