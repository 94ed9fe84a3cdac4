#include "lines/modem_link.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace pc::modem_link {

namespace {

constexpr off_t kModemByte = 0, kProgramByte = 1;

struct Record {
  long pid = 0;
  std::string terminal;
};

Record read_record(int fd) {
  char buf[512];
  ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  Record r;
  if (n <= 0) return r;
  buf[n] = '\0';
  char* end = nullptr;
  r.pid = std::strtol(buf, &end, 10);
  if (end == buf || *end != ' ') return Record{};
  std::string rest(end + 1);
  r.terminal = rest.substr(0, rest.find('\n'));
  return r;
}

flock byte(short type, off_t at) {
  flock l{};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = at;
  l.l_len = 1;
  return l;
}

// Open-file locks: held per open file, so even two ports of one program
// naming the same PATH exclude each other.
bool lock(int fd, off_t at) {
  flock l = byte(F_WRLCK, at);
  return fcntl(fd, F_OFD_SETLK, &l) == 0;
}

bool held_by_another(int fd, off_t at) {
  flock l = byte(F_WRLCK, at);
  return fcntl(fd, F_OFD_GETLK, &l) == 0 && l.l_type != F_UNLCK;
}

std::string link_target(const std::string& path) {
  char buf[512];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  return n > 0 && std::size_t(n) < sizeof buf ? std::string(buf, std::size_t(n)) : "";
}

bool busy(int e) { return e == EAGAIN || e == EACCES; }

std::string pid_text(const Record& r) {
  return r.pid > 0 ? " (pid " + std::to_string(r.pid) + ")" : "";
}

}  // namespace

std::string lock_path(const std::string& link) { return link + ".lock"; }

std::unique_ptr<Claim> Claim::take(const std::string& path, std::string* error) {
  const std::string lp = lock_path(path);
  struct stat st{};
  bool had_lock = lstat(lp.c_str(), &st) == 0;
  int fd = -1;
  // A modem that ends removes its lock file while it holds it: one locked
  // here after that is no longer the one at the name.
  for (int tries = 0; tries < 10 && fd < 0; ++tries) {
    fd = open(lp.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      *error = lp + ": " + std::strerror(errno);
      return nullptr;
    }
    if (!lock(fd, kModemByte)) {
      int e = errno;
      Record r = read_record(fd);
      close(fd);
      *error = busy(e) ? path + " is another modem's" + pid_text(r) + ", which is running"
                       : lp + ": " + std::strerror(e);
      return nullptr;
    }
    struct stat at{}, named{};
    if (fstat(fd, &at) != 0 || stat(lp.c_str(), &named) != 0 || at.st_ino != named.st_ino ||
        at.st_dev != named.st_dev) {
      close(fd);
      fd = -1;
    }
  }
  if (fd < 0) {
    *error = lp + ": keeps being replaced";
    return nullptr;
  }
  std::unique_ptr<Claim> c(new Claim(path, fd));
  if (lstat(path.c_str(), &st) != 0) return c;
  // Something is at PATH. A link whose modem has gone (its lock is there
  // and nobody holds it) is replaced, even when the terminal it names is
  // there again as another program's; so is a link to nothing.
  std::string target = link_target(path);
  bool replaceable = false;
  if (S_ISLNK(st.st_mode)) {
    struct stat t{};
    replaceable = had_lock || stat(path.c_str(), &t) != 0;
  }
  if (!replaceable) {
    *error = S_ISLNK(st.st_mode)
                 ? path + " exists (a link to " + target + " that no modem made; left alone)"
                 : path + " exists (not a link; left alone)";
    if (had_lock) c->path_.clear();  // a lock file that was there stays, as PATH does
    return nullptr;  // one made here goes with the claim
  }
  return c;
}

bool Claim::publish(const std::string& terminal, std::string* error) {
  std::string record = std::to_string(getpid()) + " " + terminal + "\n";
  if (ftruncate(fd_, 0) != 0 ||
      pwrite(fd_, record.data(), record.size(), 0) != ssize_t(record.size())) {
    *error = lock_path(path_) + ": " + std::strerror(errno);
    return false;
  }
  // In place at once: a program never finds PATH missing or half made.
  std::string fresh = path_ + ".new" + std::to_string(getpid());
  unlink(fresh.c_str());
  if (symlink(terminal.c_str(), fresh.c_str()) != 0 || rename(fresh.c_str(), path_.c_str()) != 0) {
    *error = path_ + ": " + std::strerror(errno);
    unlink(fresh.c_str());
    return false;
  }
  terminal_ = terminal;
  return true;
}

Claim::~Claim() {
  if (!path_.empty()) {
    if (!terminal_.empty() && link_target(path_) == terminal_) unlink(path_.c_str());
    unlink(lock_path(path_).c_str());
  }
  close(fd_);
}

Use::~Use() {
  if (fd_ >= 0) close(fd_);
}

bool Use::take(const std::string& path, std::string* error) {
  struct stat st{};
  if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
  const std::string lp = lock_path(path);
  int fd = open(lp.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return true;  // a link, but no modem's
    *error = path + ": its modem's " + lp + ": " + std::strerror(errno);
    return false;
  }
  Record r = read_record(fd);
  std::string target = link_target(path);
  if (!held_by_another(fd, kModemByte)) {
    *error = path + ": its modem" + pid_text(r) + " has ended; no modem owns " +
             (target.empty() ? "it" : target) + " (start modem " + path + " again)";
  } else if (r.terminal.empty() || target != r.terminal) {
    *error = path + " names " + target + ", not its modem's terminal " + r.terminal;
  } else if (!lock(fd, kProgramByte)) {
    int e = errno;
    *error = busy(e) ? path + ": the modem's terminal is in use by another program (one at a time)"
                     : lp + ": " + std::strerror(e);
  } else {
    fd_ = fd;
    path_ = path;
    return true;
  }
  close(fd);
  return false;
}

bool Use::confirm(int fd, std::string* error) const {
  if (fd_ < 0) return true;
  Record r = read_record(fd_);
  struct stat opened{}, terminal{};
  // While the modem still runs, the number its terminal has is given to
  // no other: the same device is the same terminal.
  if (held_by_another(fd_, kModemByte) && fstat(fd, &opened) == 0 && !r.terminal.empty() &&
      stat(r.terminal.c_str(), &terminal) == 0 && S_ISCHR(opened.st_mode) &&
      opened.st_rdev == terminal.st_rdev)
    return true;
  *error = path_ + ": its modem ended while the terminal was being opened";
  return false;
}

}  // namespace pc::modem_link
