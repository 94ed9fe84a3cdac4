// The real resident stack on an isolated virtual LAN, with a DNS responder
// of the tests' own on 127.0.0.1 behind the host alias. Kept apart from the
// library's headers: the peers use the host's networking headers.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace names_lan {

class Lan {
 public:
  // Loads the stack (PC_ISOLATE=1) with its resolver's server port set to
  // the responder's; null when the stack cannot load.
  static std::unique_ptr<Lan> start(std::map<std::string, std::vector<std::string>> names);
  virtual ~Lan() = default;
  virtual int dns_queries() const = 0;
};

}  // namespace names_lan
