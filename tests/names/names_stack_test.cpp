// The name services on the real resident stack: look-ups through a DNS
// responder of the tests' own, and a ping of the host alias.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "bios.h"
#include "lan.h"
#include "sockint.h"

namespace {

std::string dotted(const hostent* h) {
  const auto* b = reinterpret_cast<const uint8*>(h->h_addr_list[0]);
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

// 50 and 51 characters, the same first 40
const std::string kLong = std::string(40, 'x') + ".long.test";
const std::string kOther = std::string(40, 'x') + ".other.test";

class NamesOnTheStack : public ::testing::Test {
 protected:
  void SetUp() override {
    if (pc::bios() == nullptr) bios_ = std::make_unique<pc::Bios>([](std::string_view) {}, false);
    timer_ = std::make_unique<pc::Timer>();
    lan_ = names_lan::Lan::start({{"alpha.test", {"10.1.2.3", "10.1.2.4"}}, {kLong, {"10.7.7.7"}}, {kOther, {"10.8.8.8"}}});
    ASSERT_TRUE(lan_) << "stack did not load";
    tcp_loaded_flag = 0;
    ASSERT_EQ(init_tcp_protocol(), 0);
    uint8 alias[4] = {10, 0, 2, 2};
    ASSERT_EQ(set_ip_config(API_IPCFG_DNS1, far_of(&alias[0])), 0);
    global_socket_error = 0;
  }
  void TearDown() override {
    if (tcp_loaded_flag != 0) deregister_tcp_client();
    tcp_loaded_flag = 0;
    clientid = 0xFFFF;
    init_hostcache();
    lan_.reset();
    timer_.reset();
    bios_.reset();
  }
  std::unique_ptr<pc::Bios> bios_;
  std::unique_ptr<pc::Timer> timer_;
  std::unique_ptr<names_lan::Lan> lan_;
};

TEST_F(NamesOnTheStack, ResolvesThroughOurResponderAndCaches) {
  hostent* h = gethostbyname("alpha.test");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(dotted(h), "10.1.2.3") << "the first address";
  EXPECT_EQ(h->h_addr_list[1], nullptr);
  const int asked = lan_->dns_queries();
  EXPECT_GE(asked, 1);

  h = gethostbyname("ALPHA.test");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(dotted(h), "10.1.2.3");
  EXPECT_EQ(lan_->dns_queries(), asked) << "the second answer came from the cache";

  EXPECT_EQ(gethostbyname("missing.test"), nullptr);
  EXPECT_EQ(global_socket_error, 0) << "an unknown name is no library error";
}

TEST_F(NamesOnTheStack, LongNamesWithTheSameFirst39Resolve) {
  hostent* h = gethostbyname(kLong.c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(dotted(h), "10.7.7.7");
  h = gethostbyname(kOther.c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(dotted(h), "10.8.8.8") << "not the first name's cut-short entry";
  h = gethostbyname(kLong.c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(dotted(h), "10.7.7.7");
}

TEST_F(NamesOnTheStack, PingsTheHostAlias) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_b1 = 10, a.sin_addr.s_b2 = 0, a.sin_addr.s_b3 = 2, a.sin_addr.s_b4 = 2;
  EXPECT_EQ(pinghostbyaddr(reinterpret_cast<sockaddr*>(&a)), 0);
  EXPECT_EQ(global_socket_error, 0);
}

}  // namespace

