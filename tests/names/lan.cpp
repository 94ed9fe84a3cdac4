/*
 * Runs the resident stack inside the test's own process, with its look-ups going to a DNS
 * responder held by the same object. Lan::start builds the responder first, because load() passes
 * its port to the stack, and returns null when the stack cannot load.
 */
#include "lan.h"

#include <cstdlib>

#include "machine.h"
#include "peers.h"
#include "resident/stack.h"

namespace names_lan {
namespace {

class RealLan : public Lan {
 public:
  explicit RealLan(std::map<std::string, std::vector<std::string>> names) : dns_(std::move(names)) {}
  bool load() {
    setenv("PC_ISOLATE", "1", 1);
    resident::Settings s = resident::Settings::from_env();
    s.isolate = true;
    s.forwards.clear();
    s.dns_port = dns_.port();
    stack_ = resident::Stack::load(pc::machine(), s);
    return stack_ != nullptr;
  }
  // The stack goes first, while the responder it queries is still there.
  ~RealLan() override { stack_.reset(); }
  int dns_queries() const override { return dns_.queries(); }

 private:
  rt::DnsResponder dns_;
  std::unique_ptr<resident::Stack> stack_;
};

}  // namespace

std::unique_ptr<Lan> Lan::start(std::map<std::string, std::vector<std::string>> names) {
  auto lan = std::make_unique<RealLan>(std::move(names));
  if (!lan->load()) return nullptr;
  return lan;
}

}  // namespace names_lan
