// Every test loads its own stack with the virtual LAN confined to the
// host's loopback, and unloads it at the end.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "client.h"
#include "machine.h"
#include "peers.h"
#include "stack.h"

namespace rt {

class StackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("PC_ISOLATE", "1", 1);
    settings_ = resident::Settings::from_env();
    settings_.forwards.clear();
  }
  void TearDown() override { stack_.reset(); }

  void load() {
    ASSERT_TRUE(settings_.isolate);
    stack_ = resident::Stack::load(pc::machine(), settings_);
    ASSERT_TRUE(stack_) << "stack did not load";
  }
  uint8 vector() const { return stack_->vector(); }

  resident::Settings settings_;
  std::unique_ptr<resident::Stack> stack_;
};

}  // namespace rt
