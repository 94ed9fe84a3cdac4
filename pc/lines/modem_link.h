// Who owns a `modem PATH` link, and which program uses the terminal it
// names. Beside the link, PATH.lock holds the modem's pid and terminal
// ("PID /dev/pts/N") and two open-file locks: byte 0 held by the modem for
// as long as it runs, byte 1 by the one program that has its terminal
// open. The kernel drops a lock when its holder ends, however it ends, so
// a lock nobody holds is an owner that is gone: its link is replaced by the
// next modem, and its terminal (whose number the kernel may already have
// given to another program) is never opened through it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace pc::modem_link {

std::string lock_path(const std::string& link);

// The modem's side: PATH claimed for as long as it lives.
class Claim {
 public:
  // Takes PATH.lock. False and *error when another live modem holds it, or
  // when PATH is something this must not replace: not a link, or a link
  // to something that is there with no modem's lock beside it.
  static std::unique_ptr<Claim> take(const std::string& path, std::string* error);
  // Records the terminal and points PATH at it.
  bool publish(const std::string& terminal, std::string* error);
  // Removes PATH (while it still names our terminal) and PATH.lock.
  ~Claim();
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;

 private:
  Claim(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_, terminal_;
  int fd_;
};

// A program's side: the modem's terminal taken for this program alone.
class Use {
 public:
  Use() = default;
  ~Use();
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

  // Before PATH is opened as a device. PATH with no PATH.lock beside it is
  // no modem's link: true, nothing taken. Otherwise true only when a live
  // modem owns PATH, PATH names that modem's terminal, and no other
  // program has it; else false and *error in one line.
  bool take(const std::string& path, std::string* error);
  // After opening: fd is the live modem's terminal (true also when
  // nothing was taken).
  bool confirm(int fd, std::string* error) const;
  bool taken() const { return fd_ >= 0; }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace pc::modem_link
