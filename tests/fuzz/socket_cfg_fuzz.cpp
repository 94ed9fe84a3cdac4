// SOCKET.CFG through read_tcp_configuration, on the fake stack, with the
// three environment variables that override the file.
//
// Input: one flag byte, then a line (up to a line end) for each variable
// the flags name, then the file's bytes. Flags: bit 0 MYIP, bit 1 REMIP,
// bit 2 NETMASK are set (to their line, which may be empty); bit 3: there
// is no SOCKET.CFG at all.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dos.h"
#include "fake_stack.h"
#include "sockint.h"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "SOCKET.CFG fuzz: %s\n", what);
  std::abort();
}

bool terminated(const char* s, std::size_t n) { return std::memchr(s, 0, n) != nullptr; }

// A directory of its own (in memory where the machine has one), holding
// the file; and the stand-in stack, which registers the library.
fake::FakeStack& setup() {
  static fake::FakeStack* stack = [] {
    char name[] = "/dev/shm/socklib_cfg_fuzzXXXXXX";
    char fallback[] = "/tmp/socklib_cfg_fuzzXXXXXX";
    const char* dir = mkdtemp(name);
    if (dir == nullptr) dir = mkdtemp(fallback);
    check(dir != nullptr && chdir(dir) == 0, "no directory for SOCKET.CFG");
    static pc::Dos dos({}, "P", "");
    auto* s = new fake::FakeStack(0x61);
    s->answer(1, 0, {.return_code = 0, .fills = {fake::at(44, int16(4))}});
    return s;
  }();
  return *stack;
}

// The program's environment block, laid out as DOS lays it (pc/dos.cpp):
// NAME=VALUE strings, an empty one, then the count 1 and the program path.
// Written in place: a DOS per input would leave its hooks' code behind.
void set_environment(const std::vector<std::string>& env) {
  byte* e = static_cast<byte*>(pc::machine().memory().resolve(pc::Dos::kEnvSegment, 0));
  std::size_t room = pc::Dos::kEnvMax - 8, at = 0;
  for (const std::string& v : env) {
    if (v.size() + 2 > room - at) continue;
    std::memcpy(e + at, v.c_str(), v.size() + 1);
    at += v.size() + 1;
  }
  if (at == 0) e[at++] = 0;
  std::memcpy(e + at, "\0\1\0P", 5);
}

void reset_library() {
  tcp_loaded_flag = 0;
  tcp_dos_int = 0;
  clientid = 0xFFFF;
  uint8* globals[] = {tcp_ip, tcp_subnet, tcp_gateway, tcp_dns1, tcp_dns2, tcp_dns3};
  for (uint8* g : globals) std::memset(g, 0, 4);
  std::memset(tcp_domain_name, 0, sizeof tcp_domain_name);
  init_hostcache();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fake::FakeStack& stack = setup();
  std::size_t i = 0;
  uint8 flags = size > 0 ? data[i++] : 0;
  std::vector<std::string> env;
  static const char* const names[3] = {"MYIP", "REMIP", "NETMASK"};
  for (int v = 0; v < 3; ++v) {
    if (!(flags & (1 << v))) continue;
    std::size_t end = i;
    while (end < size && data[end] != '\n') ++end;
    // a NUL would end the variable early; the DOS block cannot hold one
    std::string value(reinterpret_cast<const char*>(data + i), end - i);
    value = value.substr(0, value.find('\0'));
    env.push_back(std::string(names[v]) + "=" + value);
    i = end < size ? end + 1 : end;
  }
  if (flags & 8) {
    unlink("SOCKET.CFG");
  } else {
    FILE* f = std::fopen("SOCKET.CFG", "wb");
    check(f != nullptr, "SOCKET.CFG not written");
    if (size > i) std::fwrite(data + i, 1, size - i, f);
    std::fclose(f);
  }

  reset_library();
  set_environment(env);
  check(init_tcp_protocol() == 0, "the library did not register");
  stack.clear();
  int16 rc = read_tcp_configuration();
  check(rc == 0 || rc == 1, "a result other than 0 or 1");

  for (const fake::Request& r : stack.requests()) {
    if (r.major == API_MAJOR_SET_IP) {
      check(r.length == API_LEN_IP && r.minor >= 1 && r.minor <= 6, "a bad address request");
    } else if (r.major == API_MAJOR_SET_STR) {
      check(r.length == API_LEN_STR && r.minor == API_STRCFG_DOMAIN, "a bad text request");
      check(terminated(reinterpret_cast<const char*>(r.bytes.data()) + 8, API_STR_SIZE),
            "the domain sent unended");
    } else {
      check(false, "a request that is not configuration");
    }
  }
  check(terminated(tcp_domain_name, sizeof tcp_domain_name), "the domain unended");
  int hosts = 0;
  for (const HOST_CACHE_ENTRY& e : hostcache.entry) {
    check(terminated(e.name, sizeof e.name), "a host name unended");
    if (e.name[0] != 0) ++hosts;
  }
  check(hosts <= CONFIG_MAX_HOSTS, "more hosts than the file may add");
  stack.clear();
  reset_library();
  return 0;
}
