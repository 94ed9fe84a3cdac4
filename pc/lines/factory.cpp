// A line from its setting text.
#include <cstdio>
#include <cstdlib>

#include "backends.h"

namespace pc {

namespace {

std::vector<std::pair<std::string, std::string>> parse_book(const char* s) {
  std::vector<std::pair<std::string, std::string>> book;
  if (!s) return book;
  std::string v(s);
  std::size_t pos = 0;
  while (pos < v.size()) {
    std::size_t end = v.find(',', pos);
    if (end == std::string::npos) end = v.size();
    std::string e = v.substr(pos, end - pos);
    std::size_t eq = e.find('=');
    if (eq != std::string::npos) {
      std::string number;
      for (char c : e.substr(0, eq))
        if (c >= '0' && c <= '9') number += c;
      if (!number.empty()) book.emplace_back(number, e.substr(eq + 1));
    } else if (!e.empty()) {
      std::fprintf(stderr, "pc: PC_MODEM_BOOK: '%s' is not NUMBER=HOST:PORT\n", e.c_str());
    }
    pos = end + 1;
  }
  return book;
}


}  // namespace

std::unique_ptr<Line> make_line(const std::string& setting, std::string* error) {
  std::unique_ptr<Line> line;
  error->clear();
  if (setting.empty() || setting == "none") {
    return std::make_unique<Line>();
  } else if (setting == "modem") {
    line = make_modem(parse_book(std::getenv("PC_MODEM_BOOK")));
  } else if (setting == "pty") {
    line = open_pty(error);
  } else if (setting.rfind("tcp:", 0) == 0) {
    std::string host, port;
    if (split_host_port(setting.substr(4), &host, &port)) {
      line = open_tcp(host, port);
    } else {
      *error = "tcp wants HOST:PORT";
    }
  } else if (setting.rfind("listen:", 0) == 0) {
    line = open_listen(setting.substr(7), error);
  } else if (setting[0] == '/') {
    line = open_device(setting, error);
  } else {
    *error = "'" + setting + "' is none, modem, pty, tcp:HOST:PORT, listen:[ADDR:]PORT or a device path";
  }
  if (!line) line = std::make_unique<Line>();
  return line;
}

}  // namespace pc
