/*
 * Plays a program that uses the resident stack: requests go in through a software interrupt with
 * the block's far address in DX:CX, and events come back through entry points that find their
 * record the same way. The entries store what they get under one recursive lock and wake the
 * waiting calls, which look at that stored state again. Outgoing data is queued first and
 * announced by length; the stack then fetches the bytes through the transmit entry. Register
 * before opening connections, since the id obtained there goes into the later request headers.
 */
#include "client.h"

#include <arpa/inet.h>

#include <cstring>

#include "code.h"
#include "machine.h"

namespace rt {

// The result holds the four octets in memory order, so open() can copy it into a block with memcpy
// as it is.
uint32 ip(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

// The entries exist from here to the destructor, whether or not register_client() hands them to
// the stack.
Client::Client(uint8 vector) : vector_(vector) {
  entries_[0] = pc::make_entry([this](pc::Regs& r) {
    on_status(*static_cast<API_CB_CTRL*>(pc_far_resolve(r.dx, r.cx)));
  });
  entries_[1] = pc::make_entry([this](pc::Regs& r) {
    on_receive(*static_cast<API_CB_RX*>(pc_far_resolve(r.dx, r.cx)));
  });
  entries_[2] = pc::make_entry([this](pc::Regs& r) {
    on_transmit(*static_cast<API_CB_TX*>(pc_far_resolve(r.dx, r.cx)));
  });
  entries_[3] = pc::make_entry([this](pc::Regs& r) {
    std::lock_guard<std::recursive_mutex> g(m_);
    ppps_.push_back(*static_cast<API_CB_CTRL*>(pc_far_resolve(r.dx, r.cx)));
    ++events_;
    cv_.notify_all();
  });
  entries_[4] = pc::make_entry([this](pc::Regs& r) {
    std::lock_guard<std::recursive_mutex> g(m_);
    pings_.push_back(*static_cast<API_CB_PING*>(pc_far_resolve(r.dx, r.cx)));
    ++events_;
    cv_.notify_all();
  });
  entries_[5] = pc::make_entry([this](pc::Regs& r) {
    std::lock_guard<std::recursive_mutex> g(m_);
    lookups_.push_back(*static_cast<API_CB_DNS*>(pc_far_resolve(r.dx, r.cx)));
    ++events_;
    cv_.notify_all();
  });
  // The record holds a pointer to the payload, so the bytes are copied out before the entry
  // returns; keeping the record alone would keep just the pointer.
  entries_[6] = pc::make_entry([this](pc::Regs& r) {
    auto* u = static_cast<API_CB_UDP*>(pc_far_resolve(r.dx, r.cx));
    Datagram d;
    d.src_port = u->src_port;
    d.dst_port = u->dst_port;
    std::memcpy(d.src_ip, u->src_ip, 4);
    std::memcpy(d.src_eth, u->src_eth, 6);
    std::memcpy(d.dst_eth, u->dst_eth, 6);
    d.data.assign(reinterpret_cast<const char*>(u->data_ptr.get()), u->data_len);
    std::lock_guard<std::recursive_mutex> g(m_);
    datagrams_.push_back(std::move(d));
    ++events_;
    cv_.notify_all();
  });
}

// With the CPU held: the stack calls entries only with it, so none is
// half-way through a call when its routine goes.
Client::~Client() {
  pc::Cpu& cpu = pc::machine().cpu();
  // The former interrupt state is put back afterwards, so a client destroyed with interrupts off
  // leaves them off.
  bool was = cpu.save_and_cli();
  for (far_void e : entries_) pc::machine().code().remove(e);
  cpu.restore(was);
}

int16 Client::call(void* block) {
  far_void f = far_of(block);
  pc::Regs& r = pc::regs();
  r.cx = f.off;
  r.dx = f.seg;
  pc::int86(vector_);
  return static_cast<API_CTRL*>(block)->return_code;
}

int16 Client::request(void* block, int16 length, uint8 major, uint8 minor) {
  auto* h = static_cast<API_CTRL*>(block);
  h->length = length;
  h->clientid = id_;
  h->majorfunct = major;
  h->minorfunct = minor;
  // Minus one marks a block the stack has not answered, which keeps silence apart from success (0)
  // and from the stack's own error codes.
  h->return_code = -1;
  return call(block);
}

int16 Client::register_client(bool with_entries) {
  std::memset(&reg_, 0, sizeof reg_);
  if (with_entries) {
    reg_.client_tcp_status_notify = entries_[0];
    reg_.client_tcp_receive_notify = entries_[1];
    reg_.client_tcp_transmit_notify = entries_[2];
    reg_.client_ppp_notify = entries_[3];
    reg_.client_ping_notify = entries_[4];
    reg_.client_dns_notify = entries_[5];
    reg_.client_udp_notify = entries_[6];
  }
  // An id from an earlier registration must not go out with this request. If it fails, id_ stays
  // -1.
  id_ = -1;
  int16 rc = request(&reg_, API_LEN_REGISTER, API_MAJOR_CLIENT, API_CLIENT_REGISTER);
  if (rc == 0) id_ = reg_.client_id;
  return rc;
}

// id_ keeps its value, so later requests still carry the old id and a test can see them refused.
int16 Client::deregister() {
  API_CTRL h{};
  return request(&h, API_LEN_CTRL, API_MAJOR_CLIENT, API_CLIENT_DEREGISTER);
}

int16 Client::open(uint32 addr, uint16 port, uint16 rx, int16* tid) {
  API_TCPOPEN_STRUCT b{};
  std::memcpy(b.dst_ip, &addr, 4);
  b.dst_port = port;
  b.init_rxbuf_size = rx;
  b.max_rxbuf_size = rx;
  // The caller gets -1 unless the stack writes an id into the block.
  b.tid = -1;
  int16 rc = request(&b, API_LEN_TCPOPEN, API_MAJOR_TCP, API_TCP_OPEN);
  *tid = b.tid;
  return rc;
}

// The block belongs to the caller, and whatever it held is cleared first. The local port goes in
// dst_port; status() gives it back in src_port.
int16 Client::listen(API_TCPOPEN_STRUCT& b, uint16 port, uint16 max_rx) {
  std::memset(&b, 0, sizeof b);
  b.dst_port = port;
  b.max_rxbuf_size = max_rx;
  b.tid = -1;
  return request(&b, API_LEN_TCPOPEN, API_MAJOR_TCP, API_TCP_LISTEN);
}

int16 Client::window(int16 tid, uint16 size) {
  API_TCPREAD_STRUCT b{};
  b.tid = tid;
  b.window_size = size;
  return request(&b, API_LEN_TCPREAD, API_MAJOR_TCP, API_TCP_READ);
}

int16 Client::announce(int16 tid, uint16 datalen) {
  API_TCPSEND_STRUCT b{};
  b.tid = tid;
  b.datalen = datalen;
  return request(&b, API_LEN_TCPSEND, API_MAJOR_TCP, API_TCP_SEND);
}

int16 Client::send(int16 tid, const std::string& data) {
  std::size_t n;
  {
    // The lock is let go before announce() enters the stack, because events run with the CPU held
    // and need this same lock.
    std::lock_guard<std::recursive_mutex> g(m_);
    tx_[tid] += data;
    n = tx_[tid].size();
  }
  // The whole queue is announced, including bytes left by queue(). The length field has 16 bits,
  // so 70000 queued bytes are announced as 65535; a bare cast would give 4464.
  return announce(tid, uint16(n > 0xFFFF ? 0xFFFF : n));
}

void Client::queue(int16 tid, const std::string& data) {
  std::lock_guard<std::recursive_mutex> g(m_);
  tx_[tid] += data;
}

int16 Client::close(int16 tid) {
  API_TCPCLOSE_STRUCT b{};
  b.tid = tid;
  return request(&b, API_LEN_TCPCLOSE, API_MAJOR_TCP, API_TCP_CLOSE);
}

int16 Client::abort(int16 tid) {
  API_TCPCLOSE_STRUCT b{};
  b.tid = tid;
  return request(&b, API_LEN_TCPCLOSE, API_MAJOR_TCP, API_TCP_ABORT);
}

int16 Client::status(int16 tid, API_TCPOPEN_STRUCT* out) {
  std::memset(out, 0, sizeof *out);
  out->tid = tid;
  return request(out, API_LEN_TCPOPEN, API_MAJOR_TCP, API_TCP_STATUS);
}

// Holds for all connections, from the next offer on.
void Client::receive_policy(uint16 take, uint16 window_after) {
  std::lock_guard<std::recursive_mutex> g(m_);
  take_ = take;
  window_after_ = window_after;
}

void Client::on_status(const API_CB_CTRL& r) {
  std::lock_guard<std::recursive_mutex> g(m_);
  statuses_.push_back(r);
  ++events_;
  cv_.notify_all();
}

// With take_ at 100, an offer of 536 bytes stores 100 and reports 100 consumed, while offers_
// records the full 536.
void Client::on_receive(API_CB_RX& r) {
  std::lock_guard<std::recursive_mutex> g(m_);
  uint16 n = r.net_len < take_ ? r.net_len : take_;
  rx_[r.ctrl.id].append(reinterpret_cast<const char*>(r.net_ptr.get()), n);
  offers_[r.ctrl.id].push_back(r.net_len);
  r.consumed_len = n;
  r.window_size = window_after_;
  ++events_;
  cv_.notify_all();
}

// Hands over the smaller of the queue and the room offered, then drops those bytes from the queue.
// An empty queue answers with a length of 0.
void Client::on_transmit(API_CB_TX& r) {
  std::lock_guard<std::recursive_mutex> g(m_);
  std::string& q = tx_[r.ctrl.id];
  std::size_t n = q.size() < r.net_len ? q.size() : r.net_len;
  std::memcpy(r.net_ptr.get(), q.data(), n);
  q.erase(0, n);
  r.filled_len = uint16(n);
  r.urgent_flag = 0;
  ++events_;
  cv_.notify_all();
}

// Takes the oldest stored status of this connection and removes it, so the next call finds the
// following one; those of other connections stay. On a timeout *status is not written.
bool Client::wait_status(int16 tid, int16* status, ms t) {
  std::unique_lock<std::recursive_mutex> g(m_);
  // Kept across wake-ups, so records already passed over are not looked at again.
  std::size_t seen = 0;
  bool ok = cv_.wait_for(g, t, [&] {
    for (; seen < statuses_.size(); ++seen) {
      if (statuses_[seen].id == tid) {
        *status = statuses_[seen].status;
        statuses_.erase(statuses_.begin() + std::ptrdiff_t(seen));
        return true;
      }
    }
    return false;
  });
  return ok;
}

// n counts all bytes since the last clear_data(), not those that arrive during the wait.
bool Client::wait_received(int16 tid, std::size_t n, ms t) {
  std::unique_lock<std::recursive_mutex> g(m_);
  return cv_.wait_for(g, t, [&] { return rx_[tid].size() >= n; });
}

std::string Client::received(int16 tid) {
  std::lock_guard<std::recursive_mutex> g(m_);
  return rx_[tid];
}

std::vector<uint16> Client::offers(int16 tid) {
  std::lock_guard<std::recursive_mutex> g(m_);
  return offers_[tid];
}

std::size_t Client::unsent(int16 tid) {
  std::lock_guard<std::recursive_mutex> g(m_);
  return tx_[tid].size();
}

std::vector<API_CB_CTRL> Client::statuses() {
  std::lock_guard<std::recursive_mutex> g(m_);
  return statuses_;
}

std::vector<API_CB_PING> Client::pings() {
  std::lock_guard<std::recursive_mutex> g(m_);
  return pings_;
}

std::vector<API_CB_CTRL> Client::ppp_events() {
  std::lock_guard<std::recursive_mutex> g(m_);
  return ppps_;
}

std::vector<API_CB_DNS> Client::lookups() {
  std::lock_guard<std::recursive_mutex> g(m_);
  return lookups_;
}

std::vector<Datagram> Client::datagrams() {
  std::lock_guard<std::recursive_mutex> g(m_);
  return datagrams_;
}

int Client::event_count() {
  std::lock_guard<std::recursive_mutex> g(m_);
  return events_;
}

// Received and queued data stay; clear_data() drops those.
void Client::clear_events() {
  std::lock_guard<std::recursive_mutex> g(m_);
  events_ = 0;
  statuses_.clear();
  pings_.clear();
  ppps_.clear();
  lookups_.clear();
  datagrams_.clear();
  offers_.clear();
}

void Client::clear_data() {
  std::lock_guard<std::recursive_mutex> g(m_);
  rx_.clear();
  tx_.clear();
}

}  // namespace rt
