// The stack's clients: registration hands out an id and records the seven
// entry points; deregistration ends everything the client had.
#include "stack_impl.h"

namespace resident {

namespace {
constexpr int kMaxClients = 16;
}  // namespace

Client* Stack::Impl::client(int16 id) {
  for (auto& c : clients_)
    if (c->id == id) return c.get();
  return nullptr;
}

int16 Stack::Impl::do_register(Request& q) {
  auto* b = q.block<API_REGISTER_STRUCT>();
  if (clients_.size() >= std::size_t(kMaxClients)) return rc::kNoRoom;
  auto c = std::make_unique<Client>();
  // ids are not reused while the stack is loaded, so a stale id names nobody
  do {
    c->id = next_client_++;
    if (next_client_ == 0x7FFF) next_client_ = 1;
  } while (client(c->id) != nullptr);
  const far_void* e[kEntries] = {&b->client_tcp_status_notify, &b->client_tcp_receive_notify,
                                 &b->client_tcp_transmit_notify, &b->client_ppp_notify,
                                 &b->client_ping_notify, &b->client_dns_notify,
                                 &b->client_udp_notify};
  for (int i = 0; i < kEntries; ++i) c->entry[i] = *e[i];
  b->stack_ds = int16(stack_ds_);
  b->client_id = c->id;
  b->client_vm = 1;
  q.say(" -> id=%d", c->id);
  clients_.push_back(std::move(c));
  return rc::kOk;
}

int16 Stack::Impl::do_deregister(Request& q) {
  for (auto it = clients_.begin(); it != clients_.end(); ++it) {
    if ((*it)->id != q.h->clientid) continue;
    Client& c = **it;
    tcp_->forget(c);
    udp_->forget(c.id);
    ping_->forget(c.id);
    dns_resolver_->forget(c.id);
    clients_.erase(it);
    return rc::kOk;
  }
  return rc::kNotRegistered;
}

}  // namespace resident
