// One port of a vde2 switch (`vde_switch -s DIR`), spoken to through the
// switch's own sockets: a stream to DIR/ctl that holds the port while it is
// open, and a datagram socket that carries one Ethernet frame per datagram.
// Not thread-safe: its owner uses it from one thread at a time.
//
// The switch drops what a port's socket (ten datagrams) and its own short
// queue cannot hold while the port's owner is busy, so a thread of the
// port's own drains the socket in batches (recvmmsg) into an inbox of
// kInboxFrames; the owner takes frames from there. Kept frames leave in
// batches too (sendmmsg).
#pragma once

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace resident::links {

class VdePort {
 public:
  // The switch forwards at most this much of a frame (it cuts longer ones)
  // and drops frames shorter than an Ethernet header.
  static constexpr std::size_t kMinFrame = 14;
  static constexpr std::size_t kMaxFrame = 1518;

  // Asks the switch whose socket folder is `dir` for a free port; the
  // description is what the switch shows for it. nullptr and a reason in
  // *error when there is no switch there or it gives no port within the
  // time-out.
  static constexpr std::size_t kInboxFrames = 1024;
  static std::unique_ptr<VdePort> open(const std::string& dir, const std::string& description,
                                       std::string* error, int timeout_ms = 5000,
                                       std::size_t inbox_frames = kInboxFrames);
  ~VdePort();
  VdePort(const VdePort&) = delete;
  VdePort& operator=(const VdePort&) = delete;

  enum class Result {
    ok,
    busy,      // the switch's queue is full: the frame is dropped, as on a busy wire
    rejected,  // not a frame the switch can carry (see kMinFrame, kMaxFrame)
    gone,      // the switch has ended or closed the port; error() says so
  };

  Result send(const std::uint8_t* frame, std::size_t len);

  // send(), but a frame the busy switch cannot take yet is kept, in order
  // behind any kept before it, for flush() to send once send_fd() is
  // writable: the switch's socket queue holds ten frames, and a stack's
  // burst is more. busy only when kQueueLimit frames are kept already.
  static constexpr std::size_t kQueueLimit = 512;
  static constexpr std::size_t kSendBatch = 64;  // frames a flush() hands over per call
  Result send_queued(const std::uint8_t* frame, std::size_t len);
  // Only kept, for the next flush(): an owner that sends many frames in a
  // turn hands them over in one call.
  Result enqueue(const std::uint8_t* frame, std::size_t len);
  // Frames send_queued() dropped for want of room (busy), since the start.
  std::uint64_t dropped_busy() const { return dropped_busy_; }
  // Sends what is kept until the switch is busy again, many frames a call;
  // false once it has gone.
  bool flush();
  bool queued() const { return !queue_.empty(); }
  int send_fd() const { return data_; }

  // One waiting frame into buf: its length; 0 if none waits; -1 once the
  // switch has gone (error() says so). A frame longer than `cap` is dropped
  // and counted, never delivered cut.
  long receive(std::uint8_t* buf, std::size_t cap);
  // The same without a copy: the waiting frame's length and, in *frame,
  // where it is, the owner's to read and change until pop(); 0 if none
  // waits; -1 once the switch has gone.
  long next(std::uint8_t** frame);
  void pop();
  // Times the inbox was full, so the socket was not drained until the
  // owner took frames (the switch may have dropped some then).
  std::uint64_t inbox_full() const { return inbox_full_.load(std::memory_order_relaxed); }

  // Readable while a frame waits or when the switch has gone.
  int fd() const { return poll_fd_; }

  bool gone() const { return gone_; }
  const std::string& error() const { return error_; }
  // The port number the switch gave (-1 if its reply did not say), and a
  // short text for driver information: "vde2 switch DIR port N".
  int number() const { return number_; }
  std::string describe() const;
  std::uint64_t dropped_long() const { return dropped_long_; }

 private:
  VdePort() = default;
  void lose(const std::string& why);
  bool control_alive();

  std::string dir_;
  int control_ = -1;  // closing it gives the port back
  int data_ = -1;
  int poll_fd_ = -1;  // epoll over both
  int number_ = -1;
  bool gone_ = false;
  std::string error_;
  std::uint64_t dropped_long_ = 0, dropped_busy_ = 0;
  std::deque<std::vector<std::uint8_t>> queue_;
  class Inbox;
  std::unique_ptr<Inbox> inbox_;
  std::atomic<std::uint64_t> inbox_full_{0};
};

}  // namespace resident::links
