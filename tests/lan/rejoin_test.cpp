// A switch that ends under running PCs and is started again at the same
// folder: each PC's stack rejoins it by itself, says so once each way, and
// a connection between two PCs lives through the short outage.
#include <gtest/gtest.h>

#include "lan_fixture.h"
#include "vde_switch.h"

namespace {

using namespace vdetest;
using namespace lantest;

std::size_t count(const std::string& s, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

TEST(SwitchRestart, PcsRejoinAndTheirConnectionSurvivesAShortOutage) {
  auto sw = std::make_unique<VdeSwitch>();
  ASSERT_TRUE(sw->ok()) << sw->failure();
  const std::string dir = sw->dir();
  auto server = echo_server(dir, "10.0.2.15");
  // one answer, then the same again on the same connection 4 s later
  Pc client(LAN_PROBE_BIN, {"tcp", "10.0.2.15", "7", "across", "4"}, dir, "10.0.2.16");
  ASSERT_TRUE(client.says("answer: across\n")) << client.said() << server->said();

  sw->end();
  ASSERT_TRUE(eventually([&] {
    return server->p().err().find("the LAN is down") != std::string::npos &&
           client.p().err().find("the LAN is down") != std::string::npos;
  }, 5s)) << server->said() << client.said();
  SwitchOptions again;
  again.dir = dir;
  auto sw2 = std::make_unique<VdeSwitch>(again);
  ASSERT_TRUE(sw2->ok()) << sw2->failure();
  EXPECT_TRUE(eventually([&] {
    return server->p().err().find("rejoined the VDE switch") != std::string::npos &&
           client.p().err().find("rejoined the VDE switch") != std::string::npos;
  }, 10s)) << server->said() << client.said();

  EXPECT_EQ(client.p().wait(30s), 0) << client.said() << server->said();
  EXPECT_EQ(count(client.p().out(), "answer: across\n"), 2u) << client.said();
  for (Pc* pc : {server.get(), &client}) {
    std::string err = pc->p().err();
    EXPECT_EQ(count(err, "the LAN is down"), 1u) << err;
    EXPECT_EQ(count(err, "rejoined"), 1u) << err;
  }
  // and a PC that came back serves the next connection too
  Pc next(LAN_PROBE_BIN, {"tcp", "10.0.2.15", "7", "again"}, dir, "10.0.2.17");
  EXPECT_EQ(next.p().wait(30s), 0) << next.said();
  EXPECT_NE(next.p().out().find("answer: again\n"), std::string::npos) << next.said();
  server->p().type("\x1b");
  EXPECT_EQ(server->p().wait(20s), 0) << server->said();
}

}  // namespace
