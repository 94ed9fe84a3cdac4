// The library starts on the real resident stack with examples/SOCKET.CFG in
// the current folder, and the file's items are what the stack then holds.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cfg_dir.h"
#include "dos.h"
#include "machine.h"
#include "sockint.h"
#include "resident/stack.h"

namespace {

using Ip = std::array<uint8, 4>;

// A foreground request while the tick is hooked.
Ip read_item(int16 index) {
  shared_set(tcp_api_inuse, 1);
  const uint8* p = get_ip_config(index).get();
  Ip ip = {p[0], p[1], p[2], p[3]};
  shared_set(tcp_api_inuse, 0);
  return ip;
}
void write_item(int16 index, Ip ip) {
  shared_set(tcp_api_inuse, 1);
  EXPECT_EQ(set_ip_config(index, far_of(ip.data())), 0);
  shared_set(tcp_api_inuse, 0);
}

alignas(16) byte memory_block[2 * 2400];

TEST(StackConfig, ExampleFileReachesTheStack) {
  setenv("PC_ISOLATE", "1", 1);
  resident::Settings settings = resident::Settings::from_env();
  settings.forwards.clear();
  ASSERT_TRUE(settings.isolate);
  cfgtest::CfgDir dir;
  dir.copy_in(EXAMPLE_SOCKET_CFG, "SOCKET.CFG");
  pc::Dos dos({}, "P", "");  // no MYIP, REMIP or NETMASK
  auto stack = resident::Stack::load(pc::machine(), settings);
  ASSERT_TRUE(stack);

  // Other values first, so that the second start shows the file at work.
  ASSERT_EQ(open_sock_lib(memory_block, sizeof memory_block), 2) << global_socket_error;
  write_item(1, {10, 0, 2, 77});
  write_item(2, {255, 255, 0, 0});
  write_item(3, {10, 0, 2, 1});
  write_item(4, {10, 0, 2, 4});
  EXPECT_EQ(read_item(1), (Ip{10, 0, 2, 77}));
  EXPECT_EQ(close_sock_lib(), 0);

  ASSERT_EQ(open_sock_lib(memory_block, sizeof memory_block), 2) << global_socket_error;
  EXPECT_EQ(read_item(1), (Ip{10, 0, 2, 15}));
  EXPECT_EQ(read_item(2), (Ip{255, 255, 255, 0}));
  EXPECT_EQ(read_item(3), (Ip{10, 0, 2, 2}));
  EXPECT_EQ(read_item(4), (Ip{10, 0, 2, 3}));
  EXPECT_EQ(std::memcmp(get_my_ip().get(), "\x0a\x00\x02\x0f", 4), 0);
  EXPECT_EQ(close_sock_lib(), 0);
  stack.reset();
}

}  // namespace
