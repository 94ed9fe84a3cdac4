// The stack tester run in-process against the fake stack, its teletype
// output captured at INT 10h.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api.h"
#include "code.h"
#include "debug.h"
#include "fake_stack.h"
#include "machine.h"

namespace {

// body() requires the capture to begin with exactly these characters. The rest of that line, up to
// the interrupt line, may read as it likes.
const std::string kTitle = "\r\nTCP/IP PROTOCOL STACK TESTER ";

// Records every teletype character; anything else at INT 10h is a fault.
class Screen {
 public:
  // The old vector is read before the new one is set, so the destructor can put it back. The
  // handler captures `this`, so the object must stay at its address while the vector is in place.
  Screen() {
    old_ = pc::get_vector(0x10);
    entry_ = pc::make_entry([this](pc::Regs& r) {
      // Only function 0Eh on page 0 counts as teletype. Other calls are tallied rather than failed
      // here, so a test has to check bad_calls_ itself.
      if (r.ah() != 0x0E || r.bh() != 0) {
        bad_calls_++;
        return;
      }
      text_ += char(r.al());
    });
    pc::set_vector(0x10, entry_);
  }
  // The vector goes back first, so that INT 10h does not point at an entry already removed.
  ~Screen() {
    pc::set_vector(0x10, old_);
    pc::machine().code().remove(entry_);
  }
  // The output after the title line (whose wording is free).
  std::string body() const {
    // Each failure returns a marker followed by the raw capture, so a failed comparison shows what
    // was really printed.
    if (text_.compare(0, kTitle.size(), kTitle) != 0) return "<no title>" + text_;
    std::size_t end = text_.find("\r\n\r\nSoftware Interrupt: ");
    if (end == std::string::npos) return "<no interrupt line>" + text_;
    std::string banner = text_.substr(kTitle.size(), end - kTitle.size());
    // The free wording must be one non-empty line; a CR or LF inside it means something extra was
    // printed before the interrupt line.
    if (banner.empty() || banner.find_first_of("\r\n") != std::string::npos)
      return "<bad banner>" + text_;
    return text_.substr(end);
  }
  int bad_calls_ = 0;

 private:
  far_void old_{0, 0};
  far_void entry_{0, 0};
  std::string text_;
};

// Reduces requests to major/minor pairs, so one comparison checks both which requests went out and
// their order.
std::vector<std::pair<int, int>> codes(const std::vector<fake::Request>& rs) {
  std::vector<std::pair<int, int>> c;
  for (const auto& r : rs) c.emplace_back(r.major, r.minor);
  return c;
}

// Offset 8 is the first byte after the request header. The view is given its size explicitly so
// that the NUL is written too: "0x61" fills 5 bytes.
fake::Fill text(std::string_view s) {
  std::string z(s);
  z.push_back('\0');
  return fake::at(8, std::string_view(z.data(), z.size()));
}

// Gives the first match, or null if there is none. The pointer aims into `rs`, so that vector must
// outlive it and stay unchanged.
const fake::Request* find(const std::vector<fake::Request>& rs, int major, int minor) {
  for (const auto& r : rs)
    if (r.major == major && r.minor == minor) return &r;
  return nullptr;
}

class StackTester : public ::testing::Test {
 protected:
  // The screen member is constructed before SetUp() runs, so INT 10h is already captured during
  // the load.
  void SetUp() override { stack_tester_load(); }
  Screen screen;
};

TEST_F(StackTester, NoSignatureMeansNotFoundAndNoRequest) {
  // The signature one byte beyond the window does not count.
  fake::FakeStack stack(0x61, fake::handler_code("TCP V2.00", 30));
  EXPECT_EQ(stack_tester_probe(), 0);
  EXPECT_EQ(screen.body(), "\r\n\r\nSoftware Interrupt: Not found\r\n\r\n");
  EXPECT_EQ(stack.count(), 0u);
  EXPECT_EQ(screen.bad_calls_, 0);
}

// A vector 32 bytes short of the end of real-mode memory, the signature cut
// by that end: not found, and nothing read past it.
TEST_F(StackTester, ScanStopsAtTheEndOfMemory) {
  byte* low = pc::machine().memory().low();
  const std::size_t end = pc::Memory::kLowSize;
  // The machine's memory is shared with other tests, so the bytes overwritten here are saved and
  // copied back at the end.
  std::vector<byte> saved(low + end - 32, low + end);
  far_void old = pc::get_vector(0x60);
  pc::set_vector(0x60, far_void{0xFFF0, 0x0FFF});
  std::memcpy(low + end - 8, "TCP V2.0", 8);
  EXPECT_EQ(find_tcp_signature(far_of(API_SIGNATURE)), 0);
  pc::set_vector(0x60, old);
  std::memcpy(low + end - 32, saved.data(), saved.size());
}

// A stack that fills everything: the whole printout, byte for byte, and the
// requests in the order they went out.
TEST_F(StackTester, PrintsWhatTheStackReports) {
  // Together with the not-found test this pins the edge of the scan: text starting at offset 29 is
  // found, at 30 it is not.
  fake::FakeStack stack(0x61, fake::handler_code("TCP V2.00", 29));
  stack.answer(5, 1, {.fills = {text("TCP V2.00")}});
  stack.answer(5, 2, {.fills = {text("0x61")}});
  stack.answer(5, 3, {.fills = {text("virtual ethernet")}});
  stack.answer(5, 4, {.fills = {text("slirp lan")}});
  // 0x00 and 0x0B are there to show that bytes print without a leading zero, as "0" and "b".
  const byte eth[6] = {0x00, 0xA0, 0x24, 0x0B, 0x1C, 0x2D};
  stack.answer(5, 6, {.fills = {fake::at(8, eth)}});
  stack.answer(5, 5, {.fills = {text("lan.example")}});
  // Counters past 16 bits.
  stack.answer(10, 0, {.fills = {fake::at(136, uint32(70000)), fake::at(116, uint32(4294967295u))}});
  const byte ips[6][4] = {{10, 0, 2, 15}, {255, 255, 255, 0}, {10, 0, 2, 2},
                          {10, 0, 2, 3},  {0, 0, 0, 0},       {1, 2, 3, 4}};
  // Minors 1 to 6 answer, in order, the address, subnet, gateway and three DNS lines.
  for (int i = 0; i < 6; i++) stack.answer(3, byte(i + 1), {.fills = {fake::at(8, ips[i])}});
  bool interrupts_on_in_stack = true;
  // Offsets 40, 44 and 46 hold the stack's DS, the client id and the client VM. 0x9A00 is negative
  // as an int16, so the expected "0x9a00" also rules out sign extension to 0xffff9a00.
  stack.answer(1, 0, {.return_code = 0,
                      .fills = {fake::at(40, int16(0x9A00 - 0x10000)), fake::at(44, int16(3)),
                                fake::at(46, int16(2))},
                      .during = [&](fake::FakeStack&, byte*) {
                        interrupts_on_in_stack = pc::machine().cpu().interrupts_enabled();
                      }});

  EXPECT_EQ(stack_tester_probe(), 1);
  EXPECT_EQ(screen.body(),
            "\r\n\r\nSoftware Interrupt: 0x61"
            "\r\nTCP Version: TCP V2.00"
            "\r\nTCP Vector: 0x61"
            "\r\nDriver: virtual ethernet"
            "\r\nDriver Info: slirp lan"
            "\r\nEthernet Adr: 0-a0-24-b-1c-2d"
            "\r\nDriver TX/RX: 70000  4294967295"
            "\r\nIP Adr: 10.0.2.15"
            "\r\nSubnet: 255.255.255.0"
            "\r\nGateway: 10.0.2.2"
            "\r\nDNS1: 10.0.2.3"
            "\r\nDNS2: 0.0.0.0"
            "\r\nDNS3: 1.2.3.4"
            "\r\nDomain: lan.example"
            "\r\nRegistering with TCP protocol stack\r\n"
            "Return Code: 0\r\n"
            "Client ID: 3\r\n"
            "Client VM: 2\r\n"
            "Stack DS: 0x9a00\r\n");
  EXPECT_EQ(screen.bad_calls_, 0);
  // The hook sampled the flag while the stack was serving 1/0: the client must call with
  // interrupts off and have them on again once the probe is over.
  EXPECT_FALSE(interrupts_on_in_stack);
  EXPECT_TRUE(pc::machine().cpu().interrupts_enabled());

  auto rs = stack.requests();
  // The domain, 5/5, is asked for only after the six addresses. Deregistration, 1/1, comes before
  // the two UDP requests.
  std::vector<std::pair<int, int>> want = {{5, 1}, {5, 2}, {5, 3},  {5, 4}, {5, 6}, {10, 0},
                                           {3, 1}, {3, 2}, {3, 3},  {3, 4}, {3, 5}, {3, 6},
                                           {5, 5}, {1, 0}, {1, 1},  {7, 0}, {7, 2}};
  EXPECT_EQ(codes(rs), want);
  // The fake stack records a block before answering it, so -1 is the client's own preset and not a
  // result.
  for (const auto& r : rs) EXPECT_EQ(r.return_code, -1) << r.major << "/" << r.minor;

  // Registration: client id 0, no entry points; then the assigned id.
  const auto* reg = find(rs, 1, 0);
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(reg->length, 48);
  EXPECT_EQ(reg->clientid, 0);
  // Bytes 8 to 35 are the seven 4-byte entry slots; all zero means the tester asks for no event
  // calls.
  for (int off = 8; off < 36; off++) EXPECT_EQ(reg->bytes[off], 0) << "entry byte " << off;
  EXPECT_EQ(find(rs, 1, 1)->length, 8);
  EXPECT_EQ(find(rs, 1, 1)->clientid, 3);
  EXPECT_EQ(find(rs, 7, 0)->clientid, 3);
  EXPECT_EQ(find(rs, 10, 0)->length, 156);
  EXPECT_EQ(find(rs, 3, 1)->length, 12);
  EXPECT_EQ(find(rs, 5, 1)->length, 56);
}

TEST_F(StackTester, UnterminatedStackTextStopsAtTheField) {
  fake::FakeStack stack(0x61);
  // The 5/1 block is 56 bytes, so 48 characters from offset 8 fill it to the end and leave no room
  // for a NUL. Printing has to stop by field size.
  const std::string full(48, 'A');
  stack.answer(5, 1, {.fills = {fake::at(8, std::string_view(full))}});
  EXPECT_EQ(stack_tester_probe(), 1);
  EXPECT_NE(screen.body().find("\r\nTCP Version: " + std::string(48, 'A') + "\r\nTCP Vector: "),
            std::string::npos)
      << screen.body();
}

// The registration answer, and what follows it.
struct RegistrationCase {
  const char* name;
  std::optional<int16> rc;  // nullopt: the stack writes nothing
  std::vector<fake::Fill> fills;
  // Everything printed after the "Registering" line, up to the end of the output.
  const char* printed;
  // Whether a 1/1 request is expected between the registration and the UDP requests.
  bool deregistered;
};

// Named, so test listings stay the same from build to build.
void PrintTo(const RegistrationCase& c, std::ostream* os) { *os << c.name; }

class Registration : public StackTester,
                     public ::testing::WithParamInterface<RegistrationCase> {};

TEST_P(Registration, PrintsTheAnswerAndGoesOn) {
  const RegistrationCase& c = GetParam();
  fake::FakeStack stack(0x61);
  stack.answer(1, 0, {.return_code = c.rc, .fills = c.fills});
  EXPECT_EQ(stack_tester_probe(), 1);
  std::string body = screen.body();
  std::string from = "\r\nRegistering with TCP protocol stack\r\n";
  ASSERT_NE(body.find(from), std::string::npos) << body;
  // Compares the whole remainder, so any text printed by the later UDP steps would fail the case.
  EXPECT_EQ(body.substr(body.find(from) + from.size()), c.printed);

  auto c2 = codes(stack.requests());
  std::vector<std::pair<int, int>> tail = {{1, 0}, {7, 0}, {7, 2}};
  // Inserting at index 1 gives 1/0, 1/1, 7/0, 7/2. The UDP requests are expected even after a
  // refusal.
  if (c.deregistered) tail.insert(tail.begin() + 1, {1, 1});
  // Keeps the iterator subtraction below within the vector.
  ASSERT_GE(c2.size(), tail.size());
  std::vector<std::pair<int, int>> last(c2.end() - tail.size(), c2.end());
  EXPECT_EQ(last, tail);
}

// Only return code 0 leads to deregistration. The other fields are printed whatever the code, and
// when the stack writes nothing the preset -1 shows through with zeros for the rest.
INSTANTIATE_TEST_SUITE_P(
    Answers, Registration,
    ::testing::Values(
        RegistrationCase{"accepted_ds_0100", 0,
                         {fake::at(40, int16(0x0100)), fake::at(44, int16(1))},
                         "Return Code: 0\r\nClient ID: 1\r\nClient VM: 0\r\nStack DS: 0x100\r\n",
                         true},
        RegistrationCase{"refused_nothing_filled", 5, {},
                         "Return Code: 5\r\nClient ID: 0\r\nClient VM: 0\r\nStack DS: 0x0\r\n",
                         false},
        RegistrationCase{"refused_negative", -3,
                         {fake::at(44, int16(-1)), fake::at(46, int16(7))},
                         "Return Code: -3\r\nClient ID: -1\r\nClient VM: 7\r\nStack DS: 0x0\r\n",
                         false},
        RegistrationCase{"stack_writes_nothing", std::nullopt, {},
                         "Return Code: -1\r\nClient ID: 0\r\nClient VM: 0\r\nStack DS: 0x0\r\n",
                         false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StackTester, BootpRequestAsHandedToTheStack) {
  fake::FakeStack stack(0x61);
  stack.answer(1, 0, {.fills = {fake::at(44, int16(4))}});
  // The transaction id is taken from the clock, so the time is read on both sides of the probe and
  // the id must lie between them.
  uint32 before = uint32(std::time(nullptr));
  EXPECT_EQ(stack_tester_probe(), 1);
  uint32 after = uint32(std::time(nullptr));

  auto rs = stack.requests();
  const auto* reg68 = find(rs, 7, 0);
  ASSERT_NE(reg68, nullptr);
  EXPECT_EQ(reg68->length, 12);
  EXPECT_EQ(reg68->u16(8), 68);
  EXPECT_EQ(reg68->u16(10), 68);

  // These checks stop the test before rs.back() is read from an empty list or the wrong kind of
  // request is decoded as a send.
  ASSERT_FALSE(rs.empty());
  ASSERT_EQ(rs.back().major, 7);
  ASSERT_EQ(rs.back().minor, 2);
  const fake::Request& send = rs.back();
  EXPECT_EQ(send.length, 300 + 546);
  // The send still carries the assigned id, although 1/1 has gone out by then.
  EXPECT_EQ(send.clientid, 4);
  // The recorded copy is sized by data_len and not by the length field: 34 + 300 = 334 bytes,
  // while length says 846.
  ASSERT_EQ(send.bytes.size(), 334u);
  const std::vector<byte>& b = send.bytes;
  EXPECT_EQ(send.u16(8), 68);                                    // src_port
  EXPECT_EQ(std::vector<byte>(b.begin() + 10, b.begin() + 20), std::vector<byte>(10, 0));
  EXPECT_EQ(send.u16(20), 67);                                   // dst_port
  EXPECT_EQ(std::vector<byte>(b.begin() + 22, b.begin() + 32), std::vector<byte>(10, 0xFF));
  EXPECT_EQ(send.u16(32), 300);                                  // data_len

  // The datagram's data starts at 34, right after data_len at 32 and 33.
  const byte* bp = b.data() + 34;
  EXPECT_EQ(bp[0], 1);  // op
  EXPECT_EQ(bp[1], 1);  // htype
  EXPECT_EQ(bp[2], 6);  // hlen
  EXPECT_EQ(bp[3], 0);  // hops
  // Put together low byte first, the order in which the id lies in memory, so it can be compared
  // with bootp_xid directly.
  uint32 xid = uint32(bp[4]) | uint32(bp[5]) << 8 | uint32(bp[6]) << 16 | uint32(bp[7]) << 24;
  EXPECT_GE(xid, before);
  EXPECT_LE(xid, after);
  EXPECT_EQ(xid, bootp_xid);
  EXPECT_EQ(bp[8], 0x01);  // secs
  EXPECT_EQ(bp[9], 0x00);
  // Bytes 10 to 299 must all be zero, so leftovers from an earlier use of the buffer would show.
  for (int off = 10; off < 300; off++) EXPECT_EQ(bp[off], 0) << "BOOTP byte " << off;
}

}  // namespace
