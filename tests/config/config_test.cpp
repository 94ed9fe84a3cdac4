// SOCKET.CFG and the environment overrides against the fake stack: what
// reaches the stack, in which order, what lands in the host cache and in
// the globals, and the result.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cfg_dir.h"
#include "dos.h"
#include "fake_stack.h"
#include "sockint.h"

namespace {

using fake::FakeStack;

// Runs read_tcp_configuration on a SOCKET.CFG written for each case and compares everything it
// leaves behind. A test writes the file through dir_, calls start to get a registered client on a
// FakeStack, and then reads the configuration. Afterwards sent turns the recorded requests into
// text and hosts does the same for the cache, so that a case can state its result as plain
// strings. The table kCases covers results and order, kSays the messages on the standard error.
// The library keeps its state in globals, which are reset before and after each test.
std::string ip_text(const uint8* ip) {
  char s[20];
  std::snprintf(s, sizeof s, "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
  return s;
}

// Puts the library's globals back to an unregistered state. They outlive a test, so an address or
// host name left by one case would otherwise appear in the next. A global that a new case depends
// on has to be added here too.
void reset_library() {
  tcp_loaded_flag = 0;
  tcp_dos_int = 0;
  clientid = 0xFFFF;
  uint8* globals[] = {tcp_ip, tcp_subnet, tcp_gateway, tcp_dns1, tcp_dns2, tcp_dns3};
  for (uint8* g : globals) std::memset(g, 0, 4);
  std::memset(tcp_domain_name, 0, sizeof tcp_domain_name);
  init_hostcache();
}

// A registered client with its own DOS environment and current directory.
class Config : public ::testing::Test {
 protected:
  // Builds the surroundings in the order the library needs them: clean globals, then DOS with the
  // given environment, then the stack, then registration. An ASSERT in a helper leaves only the
  // helper, so after a failed registration the test body still goes on.
  void start(const std::vector<std::string>& env) {
    reset_library();
    dos_ = std::make_unique<pc::Dos>(env, "P", "");
    stack_ = std::make_unique<FakeStack>(0x61);
    // Scripted reply to the request with major 1 and minor 0: return code 0, and the 16-bit value
    // 4 written at offset 44. It has to be in place before init_tcp_protocol runs.
    stack_->answer(1, 0, {.return_code = 0, .fills = {fake::at(44, int16(4))}});
    ASSERT_EQ(init_tcp_protocol(), 0);
    // Drops what was recorded during registration, so sent lists the configuration requests alone.
    stack_->clear();
  }
  // Takes the stack down before DOS, the reverse of start, and clears the globals last.
  void TearDown() override {
    stack_.reset();
    dos_.reset();
    reset_library();
  }

  // The configuration requests, as "IPn a.b.c.d" and "TEXTn text".
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const fake::Request& r : stack_->requests()) {
      if (r.major == API_MAJOR_SET_IP) {
        auto b = r.as<API_IP_STRUCT>();
        // Checked during the conversion, so every test that calls sent also checks the request
        // lengths.
        EXPECT_EQ(r.length, API_LEN_IP);
        out.push_back("IP" + std::to_string(r.minor) + " " + ip_text(b.ip));
      } else if (r.major == API_MAJOR_SET_STR) {
        auto b = r.as<API_STR_STRUCT>();
        EXPECT_EQ(r.length, API_LEN_STR);
        out.push_back("TEXT" + std::to_string(r.minor) + " " +
                      std::string(b.string, strnlen(b.string, sizeof b.string)));
      } else {
        // A request of another kind is kept as text instead of skipped, so it breaks the
        // comparison and the failure shows its numbers.
        out.push_back("other " + std::to_string(r.major) + "/" + std::to_string(r.minor));
      }
    }
    return out;
  }
  // Lists the filled entries in slot order. This is the order of adding as long as the ring has
  // not wrapped, which holds for the ten hosts a file can give.
  static std::vector<std::string> hosts() {
    std::vector<std::string> out;
    for (const HOST_CACHE_ENTRY& e : hostcache.entry)
      if (e.name[0] != 0) out.push_back(std::string(e.name) + " " + ip_text(e.ip));
    return out;
  }

  // Made together with the fixture, so a test can write its file before start. The other two stay
  // empty until start creates them.
  cfgtest::CfgDir dir_;
  std::unique_ptr<pc::Dos> dos_;
  std::unique_ptr<FakeStack> stack_;
};

// One file and environment with all that should follow from them. A field that a case leaves out
// expects the quiet result: return code 0, nothing sent, no hosts, zero addresses. The cases name
// their fields, and C++ wants those names in the order of declaration, so moving a field here
// means reordering the cases.
struct CfgCase {
  const char* name;
  std::string file;
  std::vector<std::string> env = {};
  int16 rc = 0;
  std::vector<std::string> sent = {};
  std::vector<std::string> hosts = {};
  // tcp_ip (through get_my_ip), tcp_subnet, tcp_gateway afterwards
  const char* globals = "0.0.0.0 0.0.0.0 0.0.0.0";
  // When false no SOCKET.CFG is written at all, which differs from an empty file: the empty one
  // gives 0, the missing one gives 1.
  bool present = true;
};

// GoogleTest finds this by its name and prints the case name in a failure, not the bytes of the
// struct.
void PrintTo(const CfgCase& c, std::ostream* os) { *os << c.name; }

// One line more than the limit of ten, so host11 has to be missing from the result in ten_hosts.
std::string eleven_hosts() {
  std::string f;
  for (int i = 1; i <= 11; ++i) f += "host" + std::to_string(i) + " 10.0.0." + std::to_string(i) + "\n";
  return f;
}
std::vector<std::string> ten_hosts() {
  std::vector<std::string> h;
  for (int i = 1; i <= 10; ++i) h.push_back("HOST" + std::to_string(i) + " 10.0.0." + std::to_string(i));
  return h;
}

// GW stands before SUBNET on purpose. The stack then gets IP1, IP3, IP2, which shows that requests
// follow the file and not the item numbers.
const std::string kFile = "IP 10.1.2.3\nGW 10.1.2.1\nSUBNET 255.255.255.0\n";
const std::vector<std::string> kFileSent = {"IP1 10.1.2.3", "IP3 10.1.2.1", "IP2 255.255.255.0"};
const char* kFileGlobals = "10.1.2.3 255.255.255.0 10.1.2.1";

// Takes the first list by value, so kFileSent itself stays unchanged for the other cases. It is
// called while kCases is being initialised, and therefore the constants above must stay above the
// table: within one source file such objects are initialised from top to bottom.
std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const CfgCase kCases[] = {
    {.name = "only ip", .file = "ip 10.1.2.3", .sent = {"IP1 10.1.2.3"},
     .globals = "10.1.2.3 0.0.0.0 0.0.0.0"},
    {.name = "every keyword joined by equals",
     .file = "IP=10.0.2.15\r\nSUBNET=255.255.255.0\r\nGW=10.0.2.2\r\nDNS1=10.0.2.3\r\n"
             "DNS2=10.0.2.4\r\nDNS3=10.0.2.5\r\nDOMAIN=Lan.Example\r\n",
     .sent = {"IP1 10.0.2.15", "IP2 255.255.255.0", "IP3 10.0.2.2", "IP4 10.0.2.3",
              "IP5 10.0.2.4", "IP6 10.0.2.5", "TEXT5 Lan.Example"},
     .globals = "10.0.2.15 255.255.255.0 10.0.2.2"},
    {.name = "keywords are prefixes",
     .file = "IPADDRESS 10.1.2.3 subnetmask 255.0.0.0 GWay 10.0.0.1 dns1st 10.0.0.53 "
             "DomainName x.y",
     .sent = {"IP1 10.1.2.3", "IP2 255.0.0.0", "IP3 10.0.0.1", "IP4 10.0.0.53", "TEXT5 x.y"},
     .globals = "10.1.2.3 255.0.0.0 10.0.0.1"},
    {.name = "a keyword needs all its letters", .file = "DNS 10.0.0.53\nsub 1.2.3.4\nG 1.1.1.1",
     .hosts = {"DNS 10.0.0.53", "SUB 1.2.3.4", "G 1.1.1.1"}},
    {.name = "a comment is one word", .file = "# hello world", .rc = 1},
    {.name = "a joined comment swallows the keyword", .file = "#note IP 10.1.2.3 10.0.0.1",
     .hosts = {"10.1.2.3 10.0.0.1"}},
    {.name = "ten hosts at most", .file = eleven_hosts(), .hosts = ten_hosts()},
    {.name = "host names upper case", .file = "MixedCase.Lan 10.0.0.9",
     .hosts = {"MIXEDCASE.LAN 10.0.0.9"}},
    {.name = "keyword word cut at 15", .file = "IPXXXXXXXXXXXXX10.1.2.3", .sent = {"IP1 10.1.2.3"},
     .globals = "10.1.2.3 0.0.0.0 0.0.0.0"},
    {.name = "value word cut at 29", .file = "DOMAIN " + std::string(29, 'd') + "IP 10.1.2.3",
     .sent = {"TEXT5 " + std::string(29, 'd'), "IP1 10.1.2.3"},
     .globals = "10.1.2.3 0.0.0.0 0.0.0.0"},
    {.name = "an invalid address is sent as zero and reading goes on",
     .file = "IP 10.1.2\nGW 10.0.0.1\n", .rc = 1, .sent = {"IP1 0.0.0.0", "IP3 10.0.0.1"},
     .globals = "0.0.0.0 0.0.0.0 10.0.0.1"},
    {.name = "an invalid host line is skipped", .file = "printer 10.0.0.1x\nGW 10.0.0.1\n", .rc = 1,
     .sent = {"IP3 10.0.0.1"}, .globals = "0.0.0.0 0.0.0.0 10.0.0.1"},
    {.name = "domain at the end has an empty value", .file = "GW 10.0.0.1 DOMAIN",
     .sent = {"IP3 10.0.0.1", "TEXT5 "}, .globals = "0.0.0.0 0.0.0.0 10.0.0.1"},
    {.name = "ip at the end has no address", .file = "IP", .rc = 1, .sent = {"IP1 0.0.0.0"}},
    {.name = "control and high bytes separate",
     .file = std::string("IP\t10.1.2.3\r\nGW\x80") + "10.0.0.1\x01SUBNET\xFF" + "255.0.0.0",
     .sent = {"IP1 10.1.2.3", "IP3 10.0.0.1", "IP2 255.0.0.0"},
     .globals = "10.1.2.3 255.0.0.0 10.0.0.1"},
    {.name = "0x7F ends a word", .file = "IP\x7F" "10.1.2.3", .sent = {"IP1 10.1.2.3"},
     .globals = "10.1.2.3 0.0.0.0 0.0.0.0"},
    {.name = "0x7F starts a word", .file = "\x7FIP 10.1.2.3", .hosts = {"\x7FIP 10.1.2.3"}},
    {.name = "empty file", .file = ""},
    {.name = "missing file: nothing sent, environment unread", .file = "",
     .env = {"MYIP=10.9.9.9"}, .rc = 1, .present = false},
    {.name = "overrides after the file", .file = kFile,
     .env = {"MYIP=10.9.9.9", "REMIP=10.9.9.1", "NETMASK=255.0.0.0"},
     .sent = plus(kFileSent, {"IP1 10.9.9.9", "IP3 10.9.9.1", "IP2 255.0.0.0"}),
     .globals = "10.9.9.9 255.0.0.0 10.9.9.1"},
    {.name = "REMIP and NETMASK need MYIP", .file = kFile,
     .env = {"REMIP=10.9.9.1", "NETMASK=255.0.0.0"}, .sent = kFileSent, .globals = kFileGlobals},
    {.name = "overrides also when the file has an error", .file = "IP 1.2.3\n",
     .env = {"MYIP=10.9.9.9"}, .rc = 1, .sent = {"IP1 0.0.0.0", "IP1 10.9.9.9"},
     .globals = "10.9.9.9 0.0.0.0 0.0.0.0"},
    // An invalid value is not sent and leaves the global as the file made it,
    // so get_my_ip and the stack agree.
    {.name = "invalid MYIP keeps the file's address", .file = kFile,
     .env = {"MYIP=ten.nine", "REMIP=10.9.9.1"}, .sent = plus(kFileSent, {"IP3 10.9.9.1"}),
     .globals = "10.1.2.3 255.255.255.0 10.9.9.1"},
    {.name = "invalid REMIP and NETMASK keep the file's values", .file = kFile,
     .env = {"MYIP=10.9.9.9", "REMIP=10.9.9", "NETMASK=255.0.0.0.0"},
     .sent = plus(kFileSent, {"IP1 10.9.9.9"}), .globals = "10.9.9.9 255.255.255.0 10.1.2.1"},
    {.name = "empty MYIP is present but invalid", .file = kFile,
     .env = {"MYIP=", "NETMASK=255.0.0.0"}, .sent = plus(kFileSent, {"IP2 255.0.0.0"}),
     .globals = "10.1.2.3 255.0.0.0 10.1.2.1"},
    // A longer name that begins with MYIP is another variable.
    {.name = "MYIPX before MYIP does not hide it", .file = kFile,
     .env = {"MYIPX=10.7.7.7", "MYIP=10.9.9.9"}, .sent = plus(kFileSent, {"IP1 10.9.9.9"}),
     .globals = "10.9.9.9 255.255.255.0 10.1.2.1"},
    {.name = "MYIPX alone is not MYIP", .file = kFile, .env = {"MYIPX=10.7.7.7", "REMIP=10.9.9.1"},
     .sent = kFileSent, .globals = kFileGlobals},
    {.name = "variable names are case sensitive", .file = kFile, .env = {"myip=10.9.9.9"},
     .sent = kFileSent, .globals = kFileGlobals},
};

class ConfigCases : public Config, public ::testing::WithParamInterface<CfgCase> {};

// The read comes first, because the three comparisons after it look at what it left in the stack,
// the cache and the globals. All of them are EXPECTs, so one wrong result does not hide the
// others.
TEST_P(ConfigCases, SendsCachesAndReports) {
  const CfgCase& c = GetParam();
  if (c.present) dir_.write("SOCKET.CFG", c.file);
  start(c.env);

  EXPECT_EQ(read_tcp_configuration(), c.rc);
  EXPECT_EQ(sent(), c.sent);
  EXPECT_EQ(hosts(), c.hosts);
  EXPECT_EQ(ip_text(get_my_ip().get()) + " " + ip_text(tcp_subnet) + " " + ip_text(tcp_gateway),
            c.globals);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConfigCases, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string n = info.param.name;
  // GoogleTest wants letters, digits and underscores in a test name, so "only ip" becomes
  // "only_ip". Two names that differ only in punctuation would become the same and be refused. The
  // cast is needed because isalnum is undefined for negative char values.
  for (char& ch : n)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
});

// What the reader says on the standard error: where a mistake is (the
// line and the word that is not an address), a host name one edit from a
// keyword, a file without an IP line. Nothing for a clean file.
struct SaysCase {
  const char* name;
  std::string file;
  std::vector<std::string> env;
  // Independent of the text: a suspicious host name or a file without an IP line is reported while
  // the result stays 0.
  int16 rc;
  std::string says;
  bool present = true;
};

void PrintTo(const SaysCase& c, std::ostream* os) { *os << c.name; }

// One line as the reader writes it.
std::string said(const std::string& line) { return "\r\n" + line + "\r\n"; }
std::string at(const std::string& rest) { return said("SOCKET.CFG line " + rest); }

const SaysCase kSays[] = {
    {"clean file", "IP 10.0.2.15\nGW 10.0.2.2\nDNS1 10.0.2.3\nmyhost 10.0.2.2\n", {}, 0, ""},
    {"letter in the address", "IP 10.0.2.l5\n", {}, 1,
     at("1: \"10.0.2.l5\" is not an address (after IP)")},
    {"three groups, lines counted through CR LF and blank lines",
     "IP 10.0.2.15\r\n\r\n\r\nDNS1 10.0.2\r\n", {}, 1,
     at("4: \"10.0.2\" is not an address (after DNS1)")},
    {"keyword joined to its address", "IP 10.0.2.15\nGW10.0.2.2\nDNS1 10.0.2.3\n", {}, 1,
     at("3: \"DNS1\" is not an address (after GW10.0.2.2, read as GW; a blank or = goes "
        "between GW and its address)") +
         at("3: the file ends where an address should follow the host name 10.0.2.3")},
    {"longer keyword word", "IPADDR 10.0.2\n", {}, 1,
     at("1: \"10.0.2\" is not an address (after IPADDR, read as IP)")},
    {"keyword word cut at 15, right after a comment", "IP 10.0.2.15\n# note SUBNET255.255.255.0\n",
     {}, 1,
     at("2: \"55.0\" is not an address (after SUBNET255.255.2, read as SUBNET; a blank or = goes "
        "between SUBNET and its address; a # comment is only the one word after it)")},
    {"a natural comment", "# this is my config\n", {}, 1,
     at("1: \"my\" is not an address (after the host name IS; a # comment is only the one "
        "word after it)") +
         at("1: the file ends where an address should follow the host name CONFIG") +
         said("SOCKET.CFG: no IP line, so the stack keeps the address it has")},
    {"keyword at the end", "GW 10.0.2.2\nIP", {}, 1,
     at("2: the file ends where an address should follow IP")},
    {"host names one edit from a keyword",
     "IP 10.0.2.15\nDSN1 10.0.2.3\nsubnt 255.255.255.0\nDOMIAN 10.0.2.9\nDNS 10.0.2.3\n"
     "SUBNETS 255.0.0.0\nGO 10.0.2.2\nDNS12 10.0.2.3\n", {}, 0,
     at("2: DSN1 is taken as a host name, not as the keyword DNS1") +
         at("3: SUBNT is taken as a host name, not as the keyword SUBNET") +
         at("4: DOMIAN is taken as a host name, not as the keyword DOMAIN") +
         at("5: DNS is taken as a host name, not as the keyword DNS1")},
    {"one edit from a keyword and no address", "IP 10.0.2.15\nDSN1 10.0.2\n", {}, 1,
     at("2: DSN1 is taken as a host name, not as the keyword DNS1") +
         at("2: \"10.0.2\" is not an address (after the host name DSN1)")},
    {"no IP line", "GW 10.0.2.2\nmyhost 10.0.2.9\n", {}, 0,
     said("SOCKET.CFG: no IP line, so the stack keeps the address it has")},
    {"no IP line but MYIP", "GW 10.0.2.2\n", {"MYIP=10.0.2.15"}, 0, ""},
    {"no file", "", {}, 1, said("SOCKET.CFG: cannot be opened in the current folder"), false},
};

class ConfigSays : public Config, public ::testing::WithParamInterface<SaysCase> {};

// Compares the whole captured text, so an extra message or a changed line end fails as well.
// Output from start is not included, since the capture begins after it.
TEST_P(ConfigSays, WhereTheMistakeIsOnStandardError) {
  const SaysCase& c = GetParam();
  if (c.present) dir_.write("SOCKET.CFG", c.file);
  start(c.env);
  ::testing::internal::CaptureStderr();
  int16 rc = read_tcp_configuration();
  // Ends the capture, so it belongs before the checks and before anything that could leave the
  // test early.
  std::string says = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, c.rc);
  EXPECT_EQ(says, c.says);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConfigSays, ::testing::ValuesIn(kSays), [](const auto& info) {
  std::string n = info.param.name;
  for (char& ch : n)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
});

// The file is closed every time: more reads than DOS has handles.
TEST_F(Config, ClosesTheFile) {
  dir_.write("SOCKET.CFG", "IP 10.1.2.3");
  start({});
  // A handle left open by each read would use up the table before the loop ends. The read would
  // then return 1, as it does for a file that cannot be opened.
  for (int i = 0; i < 25; ++i) ASSERT_EQ(read_tcp_configuration(), 0) << "read " << i;
}

// A lower-case file name is found as SOCKET.CFG.
TEST_F(Config, FileNameInAnyCase) {
  dir_.write("socket.cfg", "IP 10.1.2.3");
  start({});
  EXPECT_EQ(read_tcp_configuration(), 0);
  EXPECT_EQ(sent(), std::vector<std::string>{"IP1 10.1.2.3"});
}

// The example for the virtual LAN reads cleanly and sends exactly its items.
TEST_F(Config, ExampleFileForTheVirtualLan) {
  dir_.copy_in(EXAMPLE_SOCKET_CFG, "SOCKET.CFG");
  start({});
  EXPECT_EQ(read_tcp_configuration(), 0);
  // Compares the complete list, so an item added to the example file has to be added here too.
  EXPECT_EQ(sent(), (std::vector<std::string>{"IP1 10.0.2.15", "IP2 255.255.255.0",
                                              "IP3 10.0.2.2", "IP4 10.0.2.3"}));
  // Words of a badly written comment would turn up here as host names, so an empty list shows that
  // the example's comments are read as comments.
  EXPECT_EQ(hosts(), std::vector<std::string>{});
}

}  // namespace
