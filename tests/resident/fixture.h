// Every test loads its own stack with the virtual LAN confined to the
// host's loopback (or over a fake link, parts_.link), and unloads it at
// the end.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "client.h"
#include "machine.h"
#include "parts.h"
#include "peers.h"
#include "resident/stack.h"

namespace rt {

class StackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("PC_ISOLATE", "1", 1);
    settings_ = resident::Settings::from_env();
    settings_.forwards.clear();
  }
  void TearDown() override {
    barrier_.reset();
    stack_.reset();
  }

  void load() {
    ASSERT_TRUE(settings_.isolate);
    stack_ = resident::Stack::load(pc::machine(), settings_, parts_);
    ASSERT_TRUE(stack_) << "stack did not load";
  }
  uint8 vector() const { return stack_->vector(); }

  // Returns once the loop has had a turn since now: a dotted look-up is
  // answered by the loop's next turn, after every earlier service of it.
  // An absence check that follows sees whatever that turn would have done.
  void settle() {
    if (!barrier_ || barrier_stack_ != stack_.get()) {
      barrier_ = std::make_unique<Client>(vector());
      barrier_stack_ = stack_.get();
      ASSERT_EQ(barrier_->register_client(), 0);
    }
    std::size_t before = barrier_->lookups().size();
    API_DNS_STRUCT q{};
    std::strcpy(q.name, "127.0.0.1");
    ASSERT_EQ(barrier_->request(&q, API_LEN_DNS, API_MAJOR_DNS, API_DNS_RESOLVE), 0);
    ASSERT_TRUE(barrier_->wait([&] { return barrier_->lookups().size() > before; }));
  }

  resident::Settings settings_;
  resident::Parts parts_;  // the real link and the host's clock unless a test says
  std::unique_ptr<resident::Stack> stack_;
  std::unique_ptr<Client> barrier_;  // settle()'s own client
  const resident::Stack* barrier_stack_ = nullptr;
};

// A ping block as the library fills it: one echo of 64 bytes, TTL 255.
inline API_PING_STRUCT ping_block(const char* ip, uint16 retries) {
  API_PING_STRUCT p{};
  std::memcpy(p.ip, ip, 4);
  p.count = 1;
  p.retries = retries;
  p.len = 64;
  p.ttl = 255;
  return p;
}

// Points the resolver at the host alias, where the tests' responder is
// reached through PC_DNS_PORT.
inline int16 use_host_alias_dns(Client& c) {
  API_IP_STRUCT ipb{};
  std::memcpy(ipb.ip, "\x0a\x00\x02\x02", 4);
  return c.request(&ipb, API_LEN_IP, API_MAJOR_SET_IP, API_IPCFG_DNS1);
}

}  // namespace rt
