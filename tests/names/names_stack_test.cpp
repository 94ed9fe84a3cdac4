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

// Formats the first address only, byte by byte in network order; h must be non-null and hold at
// least one address.
std::string dotted(const hostent* h) {
  const auto* b = reinterpret_cast<const uint8*>(h->h_addr_list[0]);
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

// 50 and 51 characters, the same first 40
const std::string kLong = std::string(40, 'x') + ".long.test";
const std::string kOther = std::string(40, 'x') + ".other.test";
// 63 characters, as many as the stack carries, and a 68-character name
// that begins with them
const std::string k63 = std::string(29, 'a') + "." + std::string(28, 'b') + ".test";
const std::string k68 = k63 + ".more";

class NamesOnTheStack : public ::testing::Test {
 protected:
  void SetUp() override {
    // Makes a BIOS only when the process has none; bios_ otherwise stays null, and TearDown leaves
    // the existing one alone.
    if (pc::bios() == nullptr) bios_ = std::make_unique<pc::Bios>([](std::string_view) {}, false);
    timer_ = std::make_unique<pc::Timer>();
    // The responder knows k68 as well, so a null for that name cannot be put down to an unknown
    // host.
    lan_ = names_lan::Lan::start({{"alpha.test", {"10.1.2.3", "10.1.2.4"}}, {kLong, {"10.7.7.7"}}, {kOther, {"10.8.8.8"}}, {k63, {"10.6.3.0"}}, {k68, {"10.6.8.0"}}});
    ASSERT_TRUE(lan_) << "stack did not load";
    // The library's state is global and outlives a fixture, so the flag is cleared before the
    // library is set up on the stack just loaded.
    tcp_loaded_flag = 0;
    ASSERT_EQ(init_tcp_protocol(), 0);
    uint8 alias[4] = {10, 0, 2, 2};
    ASSERT_EQ(set_ip_config(API_IPCFG_DNS1, far_of(&alias[0])), 0);
    // Cleared last, so that the tests' checks for 0 see only errors from their own calls.
    global_socket_error = 0;
  }
  // The client is deregistered while its stack is still loaded, and the rest goes in the reverse
  // order of SetUp. Emptying the host cache keeps one test's names from answering the next test's
  // look-ups without a query.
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
  // The count is kept for comparison rather than expected to be exactly 1, since one look-up may
  // take several queries.
  const int asked = lan_->dns_queries();
  EXPECT_GE(asked, 1);

  // The different case must still find the cached entry.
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
  // Asked again after kOther, to show that the second name did not take over the first one's
  // answer.
  h = gethostbyname(kLong.c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(dotted(h), "10.7.7.7");
}

TEST_F(NamesOnTheStack, ANameLongerThanTheStackCarriesIsNotAsked) {
  hostent* h = gethostbyname(k63.c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(dotted(h), "10.6.3.0");
  // Taken after k63 has been resolved, so any query made for k68 would raise it.
  const int asked = lan_->dns_queries();
  EXPECT_EQ(gethostbyname(k68.c_str()), nullptr) << "not its first 63 characters' host";
  EXPECT_EQ(lan_->dns_queries(), asked) << "no query";
  EXPECT_EQ(global_socket_error, 0);
}

TEST_F(NamesOnTheStack, HostNamesAreTheLibrarysOwn) {
  char asked[] = "alpha.test";
  hostent* h = gethostbyname(asked);
  ASSERT_NE(h, nullptr);
  // Both names are 10 characters, so the 11 bytes copied include the terminator. An h_name
  // pointing into asked would now read gamma.test.
  std::memcpy(asked, "gamma.test", sizeof asked);
  EXPECT_STREQ(h->h_name, "alpha.test") << "the caller's buffer was reused";

  // Relies on the look-up above, which put alpha.test in the cache with this address. The address
  // after it was never looked up and comes back as dotted text instead of null.
  const uint8 known[4] = {10, 1, 2, 3};
  h = gethostbyaddr(reinterpret_cast<const char*>(known), 4, AF_INET);
  EXPECT_STREQ(h->h_name, "alpha.test") << "the cache's name for the address";
  const uint8 unknown[4] = {10, 9, 9, 9};
  h = gethostbyaddr(reinterpret_cast<const char*>(unknown), 4, AF_INET);
  EXPECT_STREQ(h->h_name, "10.9.9.9");
}

TEST_F(NamesOnTheStack, PingsTheHostAlias) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_b1 = 10, a.sin_addr.s_b2 = 0, a.sin_addr.s_b3 = 2, a.sin_addr.s_b4 = 2;
  EXPECT_EQ(pinghostbyaddr(reinterpret_cast<sockaddr*>(&a)), 0);
  EXPECT_EQ(global_socket_error, 0);
}

}  // namespace

