// The byte queues: positions, wrap, peek and the reset when they empty.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <random>
#include <vector>

#include "sockint.h"

namespace {

// A record of its own; the queues need nothing else of the library.
struct Rec {
  // Zeroing comes first, since after init_sock_structure it would wipe whatever that call sets.
  // The record sits inside the Rec, so the pointer from p() is good only while the Rec lives.
  Rec() {
    std::memset(static_cast<void*>(&s), 0, sizeof s);
    init_sock_structure(far_of(&s));
  }
  far_ptr<socket_struct> p() { return far_of(&s); }
  socket_struct s;
};

std::vector<uint8> pattern(std::size_t n, uint8 first) {
  std::vector<uint8> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = uint8(first + i);
  return v;
}

// front is where the next byte goes in, rear where the next comes out. Either may coincide in a
// full or an empty queue, so count tells the two apart.
struct AddCase {
  const char* name;
  uint16 front, rear, count;  // the queue before
  uint16 length;
  uint16 added, new_front, new_count;
  uint16 first_at;  // where the first added byte lands
};

// Across the end: 100 bytes from 1000 put 24 at 1000..1023 and 76 at 0..75, leaving front at 76.
// An add that stops exactly at the end leaves front at 1024, not 0, and an add starting from 1024
// lands at 0. A request beyond the room is cut short: 1500 into an empty queue adds 1024.
const AddCase kAdds[] = {
    {"nothing", 0, 0, 0, 0, 0, 0, 0, 0},
    {"to a full queue", 500, 500, 1024, 10, 0, 500, 1024, 0},
    {"more than it holds", 0, 0, 0, 1500, 1024, 1024, 1024, 0},
    {"across the end", 1000, 900, 100, 100, 100, 76, 200, 1000},
    {"front at the very end", 1024, 924, 100, 10, 10, 10, 110, 0},
    {"up to the end exactly", 1000, 0, 1000, 24, 24, 1024, 1024, 1000},
};

void PrintTo(const AddCase& c, std::ostream* os) { *os << c.name; }

class QueueAdd : public ::testing::TestWithParam<AddCase> {};

TEST_P(QueueAdd, PositionsAndBytes) {
  const AddCase& c = GetParam();
  // Each row runs on the transmit queue (0) and then the receive queue (1), so both must keep to
  // the same arithmetic.
  for (int which = 0; which < 2; ++which) {
    Rec r;
    uint16& front = which ? r.s.rx_front : r.s.tx_front;
    uint16& rear = which ? r.s.rx_rear : r.s.tx_rear;
    uint16& count = which ? r.s.rx_count : r.s.tx_count;
    uint8* storage = which ? r.s.rx_buf : r.s.tx_buf;
    auto add = which ? receive_q_add : transmit_q_add;
    front = c.front;
    rear = c.rear;
    count = c.count;
    std::vector<uint8> in = pattern(c.length, 1);
    EXPECT_EQ(add(r.p(), far_of(in.data()), c.length), c.added) << which;
    EXPECT_EQ(front, c.new_front) << which;
    EXPECT_EQ(count, c.new_count) << which;
    EXPECT_EQ(rear, c.rear) << which;
    for (uint16 i = 0; i < c.added; ++i)
      ASSERT_EQ(storage[(c.first_at + i) % 1024], in[i]) << which << " byte " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, QueueAdd, ::testing::ValuesIn(kAdds), [](const auto& info) {
  std::string n = info.param.name;
  for (char& ch : n)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
});

TEST(Queue, TakeAcrossTheEndPeekAndReset) {
  Rec r;
  std::vector<uint8> out(1024);
  EXPECT_EQ(receive_q_take(r.p(), far_of(out.data()), 10, 0), 0) << "empty";

  // 100 bytes lying over the end of the storage: 1000..1023, then 0..75
  r.s.rx_front = 1000;
  r.s.rx_rear = 1000;
  std::vector<uint8> in = pattern(100, 7);
  ASSERT_EQ(receive_q_add(r.p(), far_of(in.data()), 100), 100);

  // Asking for 300 yields the 100 there are, joined from both sides of the wrap. Count and rear
  // must stay put, or the second peek would miss bytes.
  EXPECT_EQ(receive_q_take(r.p(), far_of(out.data()), 300, MSG_PEEK), 100);
  EXPECT_EQ(std::memcmp(out.data(), in.data(), 100), 0);
  EXPECT_EQ(r.s.rx_count, 100);
  EXPECT_EQ(r.s.rx_rear, 1000);
  std::vector<uint8> again(100);
  EXPECT_EQ(receive_q_take(r.p(), far_of(again.data()), 100, MSG_PEEK | 2), 100);
  EXPECT_EQ(again, std::vector<uint8>(in.begin(), in.end()));

  EXPECT_EQ(receive_q_take(r.p(), far_of(out.data()), 30, 0), 30);
  EXPECT_EQ(std::memcmp(out.data(), in.data(), 30), 0);
  // 1000 + 30 = 1030, less the 1024 of storage, is 6.
  EXPECT_EQ(r.s.rx_rear, 6);
  EXPECT_EQ(r.s.rx_count, 70);
  EXPECT_EQ(receive_q_take(r.p(), far_of(out.data()), 70, 0), 70);
  EXPECT_EQ(std::memcmp(out.data(), in.data() + 30, 70), 0);
  EXPECT_EQ(r.s.rx_front, 0) << "empty again: both positions back at 0";
  EXPECT_EQ(r.s.rx_rear, 0);
  EXPECT_EQ(r.s.rx_count, 0);

  // The transmit queue is still unused and starts at 0, so in[20] lies at tx_buf[20]. Thirty bytes
  // remain queued when the flush comes.
  ASSERT_EQ(transmit_q_add(r.p(), far_of(in.data()), 50), 50);
  ASSERT_EQ(transmit_q_take(r.p(), far_of(out.data()), 20, 0), 20);
  transmit_q_flush(r.p());
  EXPECT_EQ(r.s.tx_count, 0);
  EXPECT_EQ(r.s.tx_front, 0);
  EXPECT_EQ(r.s.tx_rear, 0);
  EXPECT_EQ(r.s.tx_buf[20], in[20]) << "a flush does not clear the bytes";
}

// Random adds and takes against a plain model: every byte comes out once, in
// order, whatever the wrap.
TEST(Queue, ManyAddsAndTakesKeepTheStream) {
  Rec r;
  std::deque<uint8> model;
  std::mt19937 rng(9);
  uint8 next = 0;
  std::vector<uint8> buf(1500);
  for (int step = 0; step < 5000; ++step) {
    uint16 n = uint16(rng() % 700);
    if (rng() % 2) {
      for (uint16 i = 0; i < n; ++i) buf[i] = uint8(next + i);
      uint16 added = transmit_q_add(r.p(), far_of(buf.data()), n);
      // The model's size gives the free room: with 900 bytes queued, an add of 300 must take 124.
      ASSERT_EQ(added, std::min<std::size_t>(n, 1024 - model.size()));
      for (uint16 i = 0; i < added; ++i) model.push_back(uint8(next + i));
      // Only accepted bytes advance next. A refused tail is made again by the next add, so the
      // stream has no gaps.
      next = uint8(next + added);
    } else {
      uint16 taken = transmit_q_take(r.p(), far_of(buf.data()), n, 0);
      ASSERT_EQ(taken, std::min<std::size_t>(n, model.size()));
      for (uint16 i = 0; i < taken; ++i) {
        ASSERT_EQ(buf[i], model.front()) << "step " << step;
        model.pop_front();
      }
    }
    ASSERT_EQ(r.s.tx_count, model.size());
    if (model.empty()) {
      ASSERT_EQ(r.s.tx_front + r.s.tx_rear, 0);
    }
  }
}

}  // namespace
