// lan_nat's PC_DNS_PORT rewrite: slirp's proxy asks the host's resolver
// on port 53. With another port, queries to the proxy go to the host alias
// at that port (a resolver on the host's 127.0.0.1) and the answers come
// back from the proxy's address, for the askers that were sent there.
// Apart from lan_nat.cpp so that its fuzz target reaches it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <utility>

namespace lan_nat {

class DnsPortRewrite {
 public:
  explicit DnsPortRewrite(std::uint16_t dns_port) : port_(dns_port) {}
  // A frame from the switch for slirp: a query to the proxy is sent on.
  void to_dns_port(std::uint8_t* f, std::size_t len);
  // A frame from slirp for the switch: the resolver's answer to an asker.
  void from_dns_port(std::uint8_t* f, std::size_t len);

 private:
  std::uint16_t port_;
  std::set<std::pair<std::uint32_t, std::uint16_t>> askers_;
};

}  // namespace lan_nat
