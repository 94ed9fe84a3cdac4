// A link whose far side the test plays (as tests/uart/fake_line.h is for
// serial lines): it records every frame the stack sends, lets the test put
// frames on the wire, and may answer a frame while it is being sent, as
// slirp answers ARP. The stack is built over it through resident::Parts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "link.h"
#include "machine.h"

namespace rt {

using Bytes = std::vector<std::uint8_t>;

class FakeWire {
 public:
  explicit FakeWire(resident::Framing framing) : framing_(framing) {
    plan_.network = 0x0A000200;
    plan_.mask = 0xFFFFFF00;
    plan_.gateway = 0x0A000202;
    plan_.dns = 0x0A000203;
    plan_.guest = 0x0A00020F;
  }

  // Parts::link for a stack on this wire.
  resident::LinkMaker maker();

  // The far side sends a frame (takes the CPU, as a link's thread would).
  void inject(const Bytes& frame) {
    pc::Cpu& cpu = pc::machine().cpu();
    bool was = cpu.save_and_cli();
    host()->frame_from_link(frame.data(), frame.size());
    cpu.restore(was);
  }
  // Frames sent so far; waits until there are at least n (false on time-out).
  std::vector<Bytes> sent() {
    std::lock_guard<std::mutex> g(m_);
    return sent_;
  }
  bool wait_sent(std::size_t n, std::chrono::milliseconds t = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, t, [&] { return sent_.size() >= n; });
  }
  // Called inside send(), under the CPU: may answer at once through host().
  void on_send(std::function<void(const Bytes&)> f) { answer_ = std::move(f); }
  // Isolation policy of the link, when the settings ask for isolation.
  void isolation(std::function<bool(std::uint32_t, std::uint8_t, std::uint16_t)> f) {
    policy_ = std::move(f);
  }
  resident::LinkHost* host() { return host_; }
  resident::Framing framing() const { return framing_; }

 private:
  class Link;
  friend class Link;
  resident::Framing framing_;
  resident::AddressPlan plan_;
  resident::LinkHost* host_ = nullptr;
  std::function<void(const Bytes&)> answer_;
  std::function<bool(std::uint32_t, std::uint8_t, std::uint16_t)> policy_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Bytes> sent_;
};

class FakeWire::Link : public resident::Link {
 public:
  explicit Link(FakeWire& w) : w_(w) {}
  ~Link() override { w_.host_ = nullptr; }
  resident::Framing framing() const override { return w_.framing_; }
  const resident::AddressPlan& plan() const override { return w_.plan_; }
  void send(const std::uint8_t* f, std::size_t n) override {
    Bytes b(f, f + n);
    {
      std::lock_guard<std::mutex> g(w_.m_);
      w_.sent_.push_back(b);
    }
    w_.cv_.notify_all();
    if (w_.answer_) w_.answer_(b);
  }
  bool isolation_allows(std::uint32_t dst, std::uint8_t proto, std::uint16_t port) const override {
    return w_.policy_ ? w_.policy_(dst, proto, port) : true;
  }
  std::string driver() const override { return "fake"; }
  std::string describe() const override { return "a test's wire"; }

 private:
  FakeWire& w_;
};

inline resident::LinkMaker FakeWire::maker() {
  return [this](const resident::Settings&, resident::LinkHost& host, std::string*) {
    host_ = &host;
    return std::unique_ptr<resident::Link>(new Link(*this));
  };
}

}  // namespace rt
