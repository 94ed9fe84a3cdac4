// The client side of the stack interface against the fake stack: discovery,
// registration, the gate, every service call as the stack receives it, and
// the ping and DNS completion flags.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "code.h"
#include "fake_stack.h"
#include "machine.h"
#include "sockutil.h"
#include "stackif.h"

namespace {

using fake::Answer;
using fake::Event;
using fake::FakeStack;
using fake::Request;

// Differs from the 0xFFFF that reset_client leaves, so a request sent with the unregistered id is
// noticed.
constexpr int16 kClientId = 9;

// The client keeps its state in globals, so it is put back before and after each test. 0xFFFF is
// the id before registration, and a completion flag of 1 means that no request is pending.
void reset_client() {
  tcp_loaded_flag = 0;
  tcp_dos_int = 0;
  clientid = 0xFFFF;
  clientvm = 0;
  shared_set(ping_done_flag, 1);
  shared_set(dns_done_flag, 1);
}

class Client : public ::testing::Test {
 protected:
  void SetUp() override { reset_client(); }
  void TearDown() override { reset_client(); }
};

// A stack at 0x61 that has accepted us as client kClientId.
class Registered : public Client {
 protected:
  // The answer to request 1/0, registration, succeeds and writes the client id at offset 44 of the
  // block. The log is cleared afterwards, so the counts in the tests start at 0 and leave out the
  // registration.
  void SetUp() override {
    Client::SetUp();
    stack_ = std::make_unique<FakeStack>(0x61);
    stack_->answer(1, 0, {.return_code = 0, .fills = {fake::at(44, kClientId)}});
    ASSERT_EQ(init_tcp_protocol(), 0);
    stack_->clear();
  }
  FakeStack& stack() { return *stack_; }
  std::unique_ptr<FakeStack> stack_;
};

// --- discovery ------------------------------------------------------------

struct Resident {
  byte vector;
  std::string text;
  std::size_t offset;
};

// The expected results of one set of resident handlers. found is the vector, or 0 for none;
// init_rc is 0 when registered, 1 when just KELVAR is there and 2 when nothing is recognised.
struct DiscoveryCase {
  const char* name;
  std::vector<Resident> residents;
  int16 found;     // find_tcp_signature("TCP V2.00")
  int16 init_rc;   // init_tcp_protocol, registration answered 0
  int16 loaded;
  int16 dos_int;
};

// The rows mark the limits of the scan. The text may begin at offsets 0 to 29 of a handler, so 29
// is found and 30 is not; vector 0x6F is still looked at, 0x5F and 0x70 are not.
const DiscoveryCase kDiscovery[] = {
    {"nothing resident", {}, 0, 2, 0, 0},
    {"signature at offset 0", {{0x61, "TCP V2.00", 0}}, 0x61, 0, 1, 0x61},
    {"signature at offset 29", {{0x64, "TCP V2.00", 29}}, 0x64, 0, 1, 0x64},
    {"signature at offset 30", {{0x64, "TCP V2.00", 30}}, 0, 2, 0, 0},
    {"last vector of the range", {{0x6F, "TCP V2.00", 3}}, 0x6F, 0, 1, 0x6F},
    {"below and above the range", {{0x5F, "TCP V2.00", 0}, {0x70, "TCP V2.00", 0}}, 0, 2, 0, 0},
    {"two vectors: the lower", {{0x65, "TCP V2.00", 0}, {0x63, "TCP V2.00", 7}}, 0x63, 0, 1, 0x63},
    {"case matters", {{0x61, "tcp v2.00", 0}}, 0, 2, 0, 0},
    {"signature cut short", {{0x61, "TCP V2.0", 0}}, 0, 2, 0, 0},
    {"KELVAR only: nothing set", {{0x60, "KELVAR", 0}}, 0, 1, 0, 0},
    {"signature wins over a lower KELVAR", {{0x60, "KELVAR", 0}, {0x62, "TCP V2.00", 5}}, 0x62, 0, 1, 0x62},
};

// Named, so test listings stay the same from build to build.
void PrintTo(const DiscoveryCase& c, std::ostream* os) { *os << c.name; }

class Discovery : public Client, public ::testing::WithParamInterface<DiscoveryCase> {};

TEST_P(Discovery, FindsAndRegisters) {
  const DiscoveryCase& c = GetParam();
  // Kept alive for the whole test, since their request logs are read at the end. They are
  // installed in table order, so the row with 0x65 before 0x63 shows that the lower vector wins
  // and not the first installed.
  std::vector<std::unique_ptr<FakeStack>> stacks;
  for (const Resident& r : c.residents)
    stacks.push_back(std::make_unique<FakeStack>(r.vector, fake::handler_code(r.text, r.offset)));
  uint8 ip[4] = {1, 2, 3, 4};
  // An entry to lose: without it the check for an empty cache would pass whatever the start-up
  // does.
  addto_hostcache(far_of("cached"), far_of(&ip[0]), 0);

  EXPECT_EQ(find_tcp_signature(far_of(API_SIGNATURE)), c.found);
  EXPECT_EQ(init_tcp_protocol(), c.init_rc);
  EXPECT_EQ(tcp_loaded_flag, c.loaded);
  EXPECT_EQ(tcp_dos_int, c.dos_int);
  EXPECT_EQ(hostcache.entry[0].name[0], 0) << "the cache is emptied on the way";

  std::size_t requests = 0;
  // The search by itself sends nothing, so a stack that was found has exactly one request, the
  // registration 1/0 from init_tcp_protocol. The others, a KELVAR handler included, must have
  // none.
  for (auto& s : stacks) {
    requests += s->count();
    if (s->vector() == c.found) {
      ASSERT_EQ(s->count(), 1u);
      EXPECT_EQ(s->last().major, 1);
      EXPECT_EQ(s->last().minor, 0);
    }
  }
  EXPECT_EQ(requests, c.found != 0 ? 1u : 0u) << "only the stack found is called";
}

INSTANTIATE_TEST_SUITE_P(Cases, Discovery, ::testing::ValuesIn(kDiscovery),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (char& ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

// A comparison over zero bytes would succeed at the first handler, so the empty text needs a rule
// of its own. 0xCF is the x86 IRET instruction, part of the handler's code, and the lower of the
// two vectors is returned for it.
TEST_F(Client, EmptySignatureNeverMatches) {
  FakeStack s(0x61, fake::handler_code("", 0));
  FakeStack t(0x62);
  EXPECT_EQ(find_tcp_signature(far_of("")), 0);
  EXPECT_EQ(find_tcp_signature(far_of("\xCF")), 0x61) << "the scan reads the handler's own bytes";
}

// A vector 32 bytes short of the end of real-mode memory: the scan stops
// there instead of reading past it (the address build sees any such read).
TEST_F(Client, ScanStopsAtTheEndOfMemory) {
  byte* low = pc::machine().memory().low();
  const std::size_t end = pc::Memory::kLowSize;
  // The test writes into memory of the one machine that all tests share, so the bytes and the old
  // vector are kept here and put back at the end.
  std::vector<byte> saved(low + end - 32, low + end);
  far_void old = pc::get_vector(0x60);
  pc::set_vector(0x60, far_void{0xFFF0, 0x0FFF});

  // This lies 32 - 8 = 24 bytes into the handler, inside the 30 offsets searched, so the match
  // fails only because the ninth character has no room before the end.
  std::memcpy(low + end - 8, "TCP V2.0", 8);  // the last byte would lie beyond
  EXPECT_EQ(find_tcp_signature(far_of(API_SIGNATURE)), 0);
  // The counter-check: 16 bytes before the end the whole text fits and is found, so the scan does
  // reach this far.
  std::memcpy(low + end - 16, "TCP V2.00", 9);
  EXPECT_EQ(find_tcp_signature(far_of(API_SIGNATURE)), 0x60);

  pc::set_vector(0x60, old);
  std::memcpy(low + end - 32, saved.data(), saved.size());
}

// --- registration -----------------------------------------------------------

TEST_F(Client, RegistrationSendsEntryPointsAndTakesTheIds) {
  FakeStack s(0x61);
  // The stack returns the two ids in the last two words of the 48-byte block: the client id at 44
  // and clientvm at 46.
  s.answer(1, 0, {.return_code = 0, .fills = {fake::at(44, int16(7)), fake::at(46, int16(3))}});
  ASSERT_EQ(init_tcp_protocol(), 0);
  EXPECT_EQ(clientid, 7);
  EXPECT_EQ(clientvm, 3);

  Request r = s.last();
  EXPECT_EQ(r.length, 48);
  EXPECT_EQ(r.clientid, -1) << "before registration requests carry 0xFFFF";
  EXPECT_EQ(r.return_code, -1);
  auto reg = r.as<API_REGISTER_STRUCT>();
  far_void entries[7] = {reg.client_tcp_status_notify, reg.client_tcp_receive_notify,
                         reg.client_tcp_transmit_notify, reg.client_ppp_notify,
                         reg.client_ping_notify, reg.client_dns_notify, reg.client_udp_notify};
  for (int i = 0; i < 7; ++i) {
    // The stack picks the entry by its slot, so the seven must be real routines and all different;
    // the same routine in two slots would receive the other's events.
    EXPECT_TRUE(pc::machine().code().has_routine(entries[i])) << "slot " << i;
    for (int j = 0; j < i; ++j) EXPECT_FALSE(entries[i] == entries[j]);
  }
  EXPECT_EQ(reg.state, 0);
  EXPECT_EQ(reg.windows_mode, 0);
  EXPECT_EQ(reg.stack_vector, 0);

  // later requests carry the id the stack gave
  EXPECT_EQ(close_tcp(1), 0);
  EXPECT_EQ(s.last().clientid, 7);
}

// The refusal carries ids as well, and they are taken over whatever the return code says. What
// closes the gate is tcp_loaded_flag staying 0: close_tcp fails without a call and the count stays
// at the one registration.
TEST_F(Client, RefusedRegistrationKeepsIdsButLeavesTheStackUnused) {
  FakeStack s(0x61);
  s.answer(1, 0, {.return_code = 5, .fills = {fake::at(44, int16(12)), fake::at(46, int16(2))}});
  EXPECT_EQ(init_tcp_protocol(), 1);
  EXPECT_EQ(tcp_loaded_flag, 0);
  EXPECT_EQ(tcp_dos_int, 0x61) << "the vector is kept";
  EXPECT_EQ(clientid, 12);
  EXPECT_EQ(clientvm, 2);
  EXPECT_EQ(close_tcp(1), -1);
  EXPECT_EQ(s.count(), 1u);
}

TEST_F(Client, SilentStackFailsRegistrationWithoutTakingIds) {
  FakeStack s(0x61);
  // With no return code written, the -1 that the client puts into the block beforehand is still
  // there and reads as failure.
  s.answer_all({.return_code = std::nullopt});
  EXPECT_EQ(init_tcp_protocol(), 1);
  EXPECT_EQ(tcp_loaded_flag, 0);
  EXPECT_EQ(clientid, 0xFFFF);
}

// --- the gate ---------------------------------------------------------------

TEST_F(Client, RequestsBeforeStartUpLeaveTheBlockAlone) {
  FakeStack s(0x61);
  API_TCPOPEN_STRUCT open{};
  // Marks that a request would overwrite: the client stamps its id and a return code of -1 before
  // calling. With the gate closed neither may happen, even though a stack is resident at 0x61.
  open.ctrl.clientid = 0x1234;
  open.ctrl.return_code = 0x55;
  API_PING_STRUCT p{};
  p.ctrl.clientid = 0x1234;
  p.ctrl.return_code = 0x55;
  EXPECT_EQ(open_tcp(far_of(&open)), -1);
  EXPECT_EQ(ping(far_of(&p)), -1);
  EXPECT_EQ(read_tcp(1, 100), -1);
  EXPECT_EQ(deregister_tcp_client(), -1);
  EXPECT_EQ(open.ctrl.clientid, 0x1234);
  EXPECT_EQ(open.ctrl.return_code, 0x55);
  EXPECT_EQ(p.ctrl.clientid, 0x1234);
  EXPECT_EQ(p.ctrl.return_code, 0x55);
  EXPECT_EQ(s.count(), 0u);
}

TEST_F(Registered, StackThatNeverWritesMakesEveryRequestFail) {
  stack().answer_all({.return_code = std::nullopt});
  API_STAT_STRUCT st{};
  EXPECT_EQ(read_tcp(1, 10), -1);
  EXPECT_EQ(get_tcp_stats(far_of(&st)), -1);
  EXPECT_EQ(zero_tcp_stats(), -1);
  EXPECT_EQ(deregister_tcp_client(), -1);
  // All four requests reached the stack, so one failure doesn't close the gate for those that
  // follow.
  EXPECT_EQ(stack().count(), 4u);
}

TEST_F(Registered, StackIsEnteredAsAnInterruptWithTheBlockInCxDx) {
  pc::Cpu& cpu = pc::machine().cpu();
  // Starts as true, so the check for false below holds only if the stack was really entered and
  // saw interrupts disabled.
  bool enabled_inside = true;
  stack().answer(12, 1, {.return_code = 42, .during = [&](FakeStack&, byte*) {
                           enabled_inside = cpu.interrupts_enabled();
                           pc::Regs& r = pc::regs();
                           // The caller's DI, SI, DS and BP are spoiled inside the call; the
                           // values 1 to 4 set below must be back afterwards, so the client has to
                           // save them itself.
                           r.di = r.si = r.ds = r.bp = 0xDEAD;  // a careless stack
                         }});
  pc::Regs& r = pc::regs();
  r.di = 1;
  r.si = 2;
  r.ds = 3;
  r.bp = 4;
  API_ARP_STRUCT a{};
  EXPECT_EQ(arp_lookupcache(far_of(&a)), 42);
  EXPECT_FALSE(enabled_inside);
  EXPECT_TRUE(cpu.interrupts_enabled());
  EXPECT_EQ(r.di, 1);
  EXPECT_EQ(r.si, 2);
  EXPECT_EQ(r.ds, 3);
  EXPECT_EQ(r.bp, 4);
  // The address received is that of the caller's own block, not of a copy, which is why the answer
  // can be read from a.
  EXPECT_EQ(stack().last().where, far_void::cast(far_of(&a)));
  EXPECT_EQ(a.ctrl.return_code, 42);
}

// Here the gate is open but there is no vector. The block is prepared first, with id 4 and return
// code -1, and only the call is left out, unlike a request before start-up, which leaves the block
// as it was.
TEST_F(Client, VectorZeroMakesNoCall) {
  tcp_loaded_flag = 1;
  tcp_dos_int = 0;
  clientid = 4;
  API_ARP_STRUCT a{};
  a.ctrl.return_code = 0x77;
  EXPECT_EQ(arp_lookupcache(far_of(&a)), -1);
  EXPECT_EQ(a.ctrl.clientid, 4);
  EXPECT_EQ(a.ctrl.return_code, -1);
}

// --- every request as the stack receives it --------------------------------

// A caller's block with every byte set and nonsense in its length and codes,
// so the test sees what the call wrote and what it passed through.
template <typename T>
T patterned() {
  T t;
  byte* b = reinterpret_cast<byte*>(&t);
  // Gives 1, 8, 15 and so on, wrapping at 256. As 7 is odd, a value comes back only after 256
  // bytes, so a body shifted by a few bytes doesn't match.
  for (std::size_t i = 0; i < sizeof(T); ++i) b[i] = byte(i * 7 + 1);
  t.ctrl.length = 0x7777;
  t.ctrl.majorfunct = 0xEE;
  t.ctrl.minorfunct = 0xEE;
  return t;
}

// Compares from the end of the control header, which the call rewrites, up to end. A smaller end
// leaves out a tail whose content isn't fixed. The size check comes first, so a short request
// fails instead of being read past its end.
template <typename T>
void body_is_pattern_to(const Request& r, std::size_t end) {
  T t = patterned<T>();
  const byte* b = reinterpret_cast<const byte*>(&t);
  ASSERT_GE(r.bytes.size(), end);
  for (std::size_t i = sizeof(API_CTRL); i < end; ++i)
    ASSERT_EQ(r.bytes[i], b[i]) << "byte " << i;
}

template <typename T>
void body_is_pattern(const Request& r) {
  body_is_pattern_to<T>(r, sizeof(T));
}

// Checks the whole field and not just the text: the bytes after it must be 0. With an empty text
// this means that all size bytes are 0.
void text_is(const Request& r, std::size_t off, std::size_t size, const std::string& text) {
  ASSERT_GE(r.bytes.size(), off + size);
  for (std::size_t i = 0; i < size; ++i)
    ASSERT_EQ(r.bytes[off + i], i < text.size() ? byte(text[i]) : 0) << "byte " << i;
}

// Static blocks, so the address a case passes stays good after its lambda returns. The cases fill
// them anew on each call, so the second pass also starts with nonsense in the header.
API_TCPOPEN_STRUCT open_block;
API_UDPSEND_STRUCT udp_block;
API_PING_STRUCT ping_block;
API_STAT_STRUCT stat_block;
API_MEMSTAT_STRUCT memstat_block;
API_ARP_STRUCT arp_block;

// One client call and the request it must produce. returns_rc is false for the calls that return a
// pointer, whose lambdas give a plain 17 that isn't checked; an empty body means that the contents
// aren't compared.
struct ServiceCase {
  const char* name;
  std::function<int16()> call;
  int16 length;
  byte major, minor;
  std::function<void(const Request&)> body;
  bool returns_rc = true;
};

const uint8 kIp[4] = {10, 1, 2, 3};

const std::vector<ServiceCase>& service_cases() {
  // Built once, on the first call, and reused in both passes.
  static const std::vector<ServiceCase> cases = {
      {"set_ip_config", [] { return set_ip_config(3, far_of(&kIp[0])); }, 12, 2, 3,
       [](const Request& r) {
         EXPECT_EQ(r.bytes[8], 10);
         EXPECT_EQ(r.bytes[11], 3);
       }},
      {"get_ip_config", [] { get_ip_config(4); return int16(17); }, 12, 3, 4,
       [](const Request& r) { text_is(r, 8, 4, ""); }, false},
      {"set_str_config", [] { return set_str_config(5, far_of("lan.example")); }, 56, 4, 5,
       [](const Request& r) { text_is(r, 8, 48, "lan.example"); }},
      {"get_str_config", [] { get_str_config(2); return int16(17); }, 56, 5, 2, nullptr, false},
      {"open_tcp", [] { open_block = patterned<API_TCPOPEN_STRUCT>(); return open_tcp(far_of(&open_block)); },
       62, 6, 0, body_is_pattern<API_TCPOPEN_STRUCT>},
      {"listen_tcp", [] { open_block = patterned<API_TCPOPEN_STRUCT>(); return listen_tcp(far_of(&open_block)); },
       62, 6, 1, body_is_pattern<API_TCPOPEN_STRUCT>},
      {"read_tcp", [] { return read_tcp(7, 512); }, 12, 6, 2,
       [](const Request& r) {
         EXPECT_EQ(r.i16(8), 7);
         EXPECT_EQ(r.u16(10), 512);
       }},
      {"write_tcp", [] { return write_tcp(3, 100); }, 14, 6, 3,
       [](const Request& r) {
         EXPECT_EQ(r.i16(8), 3);
         EXPECT_EQ(r.u16(10), 100);
         EXPECT_EQ(r.u16(12), 0);
       }},
      {"write_tcp_push", [] { return write_tcp_push(3, 200); }, 14, 6, 3,
       [](const Request& r) {
         EXPECT_EQ(r.u16(10), 200);
         // The push flag is the one difference between the two writes, which share function 6/3;
         // plain write_tcp must send 0 here, also in the second pass after a push.
         EXPECT_EQ(r.u16(12), 1);
       }},
      {"close_tcp", [] { return close_tcp(4); }, 12, 6, 4,
       [](const Request& r) {
         EXPECT_EQ(r.i16(8), 4);
         // read_tcp sends its length in this word, 512 a few cases earlier; a close must send 0
         // there and not a leftover.
         EXPECT_EQ(r.u16(10), 0);
       }},
      {"abort_tcp", [] { return abort_tcp(5); }, 12, 6, 5,
       [](const Request& r) {
         EXPECT_EQ(r.i16(8), 5);
         EXPECT_EQ(r.u16(10), 0);
       }},
      {"status_tcp", [] { open_block = patterned<API_TCPOPEN_STRUCT>(); return status_tcp(far_of(&open_block)); },
       62, 6, 6, body_is_pattern<API_TCPOPEN_STRUCT>},
      {"udp_rcv_register", [] { return udp_rcv_register(1024, 1025); }, 12, 7, 0,
       [](const Request& r) {
         EXPECT_EQ(r.u16(8), 1024);
         EXPECT_EQ(r.u16(10), 1025);
       }},
      {"udp_rcv_unregister", [] { return udp_rcv_unregister(53, 54); }, 12, 7, 1,
       [](const Request& r) {
         EXPECT_EQ(r.u16(8), 53);
         EXPECT_EQ(r.u16(10), 54);
       }},
      {"udp_raw_send",
       [] {
         udp_block = patterned<API_UDPSEND_STRUCT>();
         // Less than the full data field: the request keeps its fixed length of 34 + 512 = 546
         // bytes whatever data_len says.
         udp_block.data_len = 20;
         return udp_raw_send(far_of(&udp_block));
       },
       546, 7, 2,
       [](const Request& r) {
         EXPECT_EQ(r.u16(32), 20);
         // Compared up to the length word at 32, which was set to 20, then the 20 data bytes from
         // 34 on. What follows them isn't checked.
         body_is_pattern_to<API_UDPSEND_STRUCT>(r, 32);
         API_UDPSEND_STRUCT t = patterned<API_UDPSEND_STRUCT>();
         EXPECT_EQ(0, std::memcmp(r.bytes.data() + 34, t.data, 20));
       }},
      {"ping", [] { ping_block = patterned<API_PING_STRUCT>(); return ping(far_of(&ping_block)); }, 26, 8, 0,
       body_is_pattern<API_PING_STRUCT>},
      {"ping_abort", [] { ping_block = patterned<API_PING_STRUCT>(); return ping_abort(far_of(&ping_block)); },
       26, 8, 1, body_is_pattern<API_PING_STRUCT>},
      {"dns_resolve_name", [] { return dns_resolve_name(far_of("www.example.org")); }, 74, 9, 0,
       [](const Request& r) {
         EXPECT_EQ(r.i16(8), 0);
         text_is(r, 10, 64, "www.example.org");
       }},
      {"dns_abort", [] { return dns_abort(far_of("other.example")); }, 74, 9, 1,
       [](const Request& r) { text_is(r, 10, 64, "other.example"); }},
      {"get_tcp_stats", [] { stat_block = patterned<API_STAT_STRUCT>(); return get_tcp_stats(far_of(&stat_block)); },
       156, 10, 0, nullptr},
      {"zero_tcp_stats", [] { return zero_tcp_stats(); }, 8, 10, 1, nullptr},
      {"get_memory_stats",
       [] { memstat_block = patterned<API_MEMSTAT_STRUCT>(); return get_memory_stats(far_of(&memstat_block)); },
       282, 10, 4, nullptr},
      {"arp_lookupcache", [] { arp_block = patterned<API_ARP_STRUCT>(); return arp_lookupcache(far_of(&arp_block)); },
       20, 12, 1, body_is_pattern<API_ARP_STRUCT>},
      {"deregister_tcp_client", [] { return deregister_tcp_client(); }, 8, 1, 1, nullptr},
  };
  return cases;
}

TEST_F(Registered, EveryRequestAsTheStackReceivesIt) {
  // Set for all requests first, so the answer for 3/4 below replaces it for that one. 17 is
  // neither success nor the preset -1, so a returned 17 must come from the stack.
  stack().answer_all({.return_code = 17});
  // a stack that fills the item, so a second get shows whether it is cleared
  stack().answer(3, 4, {.return_code = 17, .fills = {fake::at(8, uint32(0x08070605))}});
  // twice through: the shared static blocks switch their codes both ways
  for (int pass = 0; pass < 2; ++pass) {
    for (const ServiceCase& c : service_cases()) {
      SCOPED_TRACE(std::string(c.name) + " pass " + std::to_string(pass));
      // The log is emptied for each case, so the count of 1 proves that the call made exactly one
      // request. Deregistration, the last case, doesn't close the gate: the second pass still gets
      // through.
      stack().clear();
      int16 rc = c.call();
      ASSERT_EQ(stack().count(), 1u);
      Request r = stack().last();
      if (c.returns_rc) {
        EXPECT_EQ(rc, 17);
      }
      EXPECT_EQ(r.length, c.length);
      EXPECT_EQ(r.major, c.major);
      EXPECT_EQ(r.minor, c.minor);
      EXPECT_EQ(r.clientid, kClientId);
      // The caller's block went in with a pattern value here, so -1 shows that the code is preset
      // before the stack is entered.
      EXPECT_EQ(r.return_code, -1);
      if (c.body) c.body(r);
    }
  }
}

TEST_F(Registered, GetIpConfigReusesOneAnswerSlot) {
  stack().answer(3, 1, {.fills = {fake::at(8, uint32(0x04030201))}});
  stack().answer(3, 2, {.fills = {fake::at(8, uint32(0x00FFFFFF))}});
  far_ptr<uint8> a = get_ip_config(1);
  EXPECT_EQ(a.get()[0], 1);
  EXPECT_EQ(a.get()[3], 4);
  far_ptr<uint8> b = get_ip_config(2);
  // Both calls return the same address, so the second answer replaces the first; a caller that
  // needs both has to copy the first in between.
  EXPECT_EQ(a, b);
  EXPECT_EQ(b.get()[0], 255);
  EXPECT_EQ(b.get()[3], 0);
  // not loaded: no request, and the answer reads 0.0.0.0
  tcp_loaded_flag = 0;
  far_ptr<uint8> c = get_ip_config(1);
  EXPECT_EQ(c, a);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(c.get()[i], 0);
  EXPECT_EQ(stack().count(), 2u);
}

TEST_F(Registered, GetStrConfigPointsAtTheFilledText) {
  // The length of 15 is given so that the closing zero is part of the fill: 14 characters and the
  // terminator.
  stack().answer(5, 1, {.fills = {fake::at(8, std::string_view("TCP V2.00 fake\0", 15))}});
  EXPECT_STREQ(get_str_config(1).get(), "TCP V2.00 fake");
}

// --- texts cut to their fields ------------------------------------------------

struct TextCase {
  bool dns;  // dns_resolve_name, else set_str_config
  std::size_t length;
  std::size_t kept;
};

const TextCase kTexts[] = {
    {false, 0, 0}, {false, 47, 47}, {false, 48, 47}, {false, 60, 47},
    {true, 62, 62}, {true, 63, 63},  {true, 64, 63},  {true, 100, 63},
};

TEST_F(Registered, TextsAreCutAndZeroFilled) {
  for (const TextCase& c : kTexts) {
    SCOPED_TRACE((c.dns ? "dns " : "str ") + std::to_string(c.length));
    std::string text;
    for (std::size_t i = 0; i < c.length; ++i) text += char('a' + i % 26);
    // leave the previous, longer text in the block to show the zero fill
    if (c.dns) {
      dns_resolve_name(far_of(std::string(99, 'x').c_str()));
      dns_resolve_name(far_of(text.c_str()));
      text_is(stack().last(), 10, 64, text.substr(0, c.kept));
    } else {
      set_str_config(5, far_of(std::string(99, 'x').c_str()));
      set_str_config(5, far_of(text.c_str()));
      text_is(stack().last(), 8, 48, text.substr(0, c.kept));
    }
  }
}

// The result is the size passed in, not the number of characters copied. With size 6, "abcdefghij"
// becomes abcde and a zero, and the two x bytes behind must stay. With size 1 there is room just
// for the terminator, so the old bcde after it is untouched.
TEST(Strncpy, ZeroFillsAndAlwaysTerminates) {
  char dst[8];
  std::memset(dst, 'x', sizeof dst);
  EXPECT_EQ(tcp_api_strncpy(far_of(&dst[0]), far_of("ab"), 6), 6);
  EXPECT_EQ(0, std::memcmp(dst, "ab\0\0\0\0xx", 8));
  EXPECT_EQ(tcp_api_strncpy(far_of(&dst[0]), far_of("abcdefghij"), 6), 6);
  EXPECT_EQ(0, std::memcmp(dst, "abcde\0xx", 8));
  EXPECT_EQ(tcp_api_strncpy(far_of(&dst[0]), far_of("abc"), 1), 1);
  EXPECT_EQ(0, std::memcmp(dst, "\0bcde\0xx", 8));
}

// --- ping and DNS completion ------------------------------------------------

API_CB_PING ping_event(int16 status) {
  API_CB_PING e{};
  e.ctrl.length = sizeof e;
  e.ctrl.majorfunct = 8;
  e.ctrl.status = status;
  e.ctrl.id = 3;
  e.ip[0] = 10;
  e.ip[3] = 9;
  e.start_tick = 100;
  e.end_tick = 103;
  e.ttl = 64;
  e.count = 1;
  return e;
}

TEST_F(Registered, PingIsDoneOnlyOnceItsEventArrives) {
  EXPECT_EQ(ping_check_done().get(), &pingresponse) << "the flag starts at 1";
  API_PING_STRUCT p{};
  ping(far_of(&p));
  // A null pointer is the answer while the ping is pending; once done, the pointer leads to the
  // global pingresponse, which the next event overwrites.
  EXPECT_TRUE(ping_check_done().is_null());
  API_CB_PING e = ping_event(1);
  ASSERT_TRUE(stack().raise_from_thread(Event::ping, &e));
  far_ptr<API_CB_PING> done = ping_check_done();
  ASSERT_EQ(done.get(), &pingresponse);
  // The whole record must have been copied, not just its status, before the flag shows it as done.
  EXPECT_EQ(0, std::memcmp(done.get(), &e, sizeof e));
  EXPECT_EQ(shared_get(ping_done_flag), 1);
}

TEST_F(Registered, PingAnsweredDuringItsOwnRequestIsDone) {
  API_CB_PING e = ping_event(0);
  // The event comes while ping is still inside its call to the stack. Clearing the flag after the
  // call would wipe out this completion, and the caller would wait for an event that has already
  // been.
  stack().answer(8, 0, {.during = [&](FakeStack& s, byte*) { s.raise(Event::ping, &e); }});
  API_PING_STRUCT p{};
  ping(far_of(&p));
  ASSERT_FALSE(ping_check_done().is_null()) << "the flag is cleared before the request";
  EXPECT_EQ(pingresponse.ctrl.status, 0);
  EXPECT_EQ(pingresponse.end_tick, 103);
}

API_CB_DNS dns_event(const char* name, int16 status, int16 count) {
  API_CB_DNS e{};
  e.ctrl.length = sizeof e;
  e.ctrl.majorfunct = 9;
  e.ctrl.status = status;
  // The record starts zeroed and at most size - 1 characters are copied, so the name is terminated
  // even when it is cut.
  std::strncpy(reinterpret_cast<char*>(e.name), name, sizeof e.name - 1);
  e.count = count;
  const uint8 a[4] = {192, 0, 2, 1}, b[4] = {192, 0, 2, 2};
  std::memcpy(e.ip1, a, 4);
  std::memcpy(e.ip2, b, 4);
  return e;
}

// Looks a name up through the client's own cache call. The address is copied out on a miss too, so
// it counts only when the result is 1.
int16 cached(const char* name, uint8* ip = nullptr) {
  HOSTNAME_STRUCT h{};
  std::strncpy(h.name, name, sizeof h.name - 1);
  int16 found = lookup_hostcache(far_of(&h));
  if (ip != nullptr) std::memcpy(ip, h.ip, 4);
  return found;
}

TEST_F(Registered, DnsAnswerFromInterruptTimeEndsTheWait) {
  EXPECT_EQ(dns_check_done(), 1) << "the flag starts at 1";
  API_CB_DNS e = dns_event("host.example", 0, 2);
  // Posted, not raised: the event is delivered later, so the wait below has to call socklib_idle
  // to let it in.
  stack().answer(9, 0, {.during = [&](FakeStack& s, byte*) { s.post(Event::dns, &e, sizeof e); }});
  dns_resolve_name(far_of("host.example"));
  while (dns_check_done() == 0) socklib_idle();
  uint8 ip[4];
  // Found although the case differs from the name in the event, so the cache compares names
  // without regard to case.
  ASSERT_EQ(cached("HOST.example", ip), 1);
  EXPECT_EQ(ip[3], 1) << "only the first address is kept";
  EXPECT_EQ(hostcache.index, 1);
}

TEST_F(Registered, FailedLookupCachesNothingButEndsTheWait) {
  // The two ways to get no address: an error status of 3 in spite of a count of 1, and status 0
  // with a count of 0. Both must set the flag, or a caller waiting on it would hang.
  const API_CB_DNS events[] = {dns_event("bad.example", 3, 1), dns_event("none.example", 0, 0)};
  for (API_CB_DNS e : events) {
    dns_resolve_name(far_of("x"));
    EXPECT_EQ(dns_check_done(), 0);
    ASSERT_TRUE(stack().raise(Event::dns, &e));
    EXPECT_EQ(dns_check_done(), 1);
  }
  EXPECT_EQ(cached("bad.example"), 0);
  EXPECT_EQ(cached("none.example"), 0);
  EXPECT_EQ(hostcache.index, 0);
}

// The placeholder bodies still answer "nothing taken, nothing given", which
// also shows each record reaches the entry of its own slot.
TEST_F(Registered, DataEventsTakeAndGiveNothingYet) {
  API_CB_RX rx{};
  rx.net_len = 100;
  // The 77s stand for leftovers: the entries must write their zeros and not just leave the fields
  // alone.
  rx.consumed_len = 77;
  rx.window_size = 77;
  API_CB_TX tx{};
  tx.net_len = 100;
  tx.filled_len = 77;
  tx.urgent_flag = 77;
  ASSERT_TRUE(stack().raise(Event::receive, &rx));
  ASSERT_TRUE(stack().raise(Event::transmit, &tx));
  EXPECT_EQ(rx.consumed_len, 0);
  EXPECT_EQ(rx.window_size, 0);
  EXPECT_EQ(tx.filled_len, 0);
  EXPECT_EQ(tx.urgent_flag, 0);

  // The direct event above has set this to 0, so it is marked again before the same record goes
  // through the posted path.
  rx.consumed_len = 77;
  stack().post(Event::receive, &rx, sizeof rx);
  stack().drain();
  auto results = stack().posted_results();
  ASSERT_EQ(results.size(), 1u);
  // The posted event's outcome is read from the stack's results, not from rx; consumed_len is the
  // word at offset 16.
  EXPECT_EQ(fake::Request{.bytes = results[0]}.u16(16), 0) << "consumed_len";

  deregister_tcp_client();
  EXPECT_FALSE(stack().raise(Event::receive, &rx)) << "no events after deregistration";
}

}  // namespace
