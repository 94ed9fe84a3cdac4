// A line from its setting text: one entry per kind of line.
#include <cstdio>
#include <cstdlib>

#include "backends.h"

namespace pc {

namespace {

// Setting text is matched against a table row, and the row's form check must pass before its open
// function runs on whatever followed the name. make_line opens a line this way and falls back to a
// plain Line on failure, while line_setting_fault runs the same match and check without opening
// anything and returns the reason as text. The modem's row reads its phone book from the
// environment, and parse_modem_book shares the command check used for exec: settings.
const char kLineKinds[] =
    "none, modem, pty, tcp:HOST:PORT, listen:[ADDR:]PORT, exec:COMMAND or a device path";

bool tcp_form(const std::string& rest) {
  std::string host, port;
  return split_host_port(rest, &host, &port);
}

bool listen_form(const std::string& rest) {
  std::string host, port;
  return split_listen_address(rest, &host, &port);
}

std::unique_ptr<Line> open_none(const std::string&, std::string*) {
  return std::make_unique<Line>();
}

std::unique_ptr<Line> open_modem_line(const std::string&, std::string*) {
  return make_modem(parse_modem_book(std::getenv("PC_MODEM_BOOK")));
}

std::unique_ptr<Line> open_pty_line(const std::string&, std::string* error) {
  return open_pty(error);
}

std::unique_ptr<Line> open_tcp_line(const std::string& rest, std::string*) {
  std::string host, port;
  // The result can be ignored because make_line has already passed the same text through tcp_form.
  split_host_port(rest, &host, &port);
  return open_tcp(host, port);
}

std::unique_ptr<Line> open_listen_line(const std::string& rest, std::string* error) {
  return open_listen(rest, error);
}

bool command_form(const std::string& rest) {
  std::vector<std::string> words;
  std::string why;
  return split_command(rest, &words, &why);
}

std::unique_ptr<Line> open_exec_line(const std::string& rest, std::string* error) {
  return open_exec(rest, error);
}

std::unique_ptr<Line> open_device_line(const std::string& rest, std::string* error) {
  // kind_of cut the leading slash off as the row's name, so it is put back: "/dev/ttyS0" arrives
  // here as "dev/ttyS0".
  return open_device("/" + rest, error);
}

struct Kind {
  const char* name;  // the whole setting, or its start when it ends in ':' or is "/"
  const char* form;  // what the setting must look like, for its message
  bool (*form_ok)(const std::string& rest);  // nullptr: nothing may follow the name
  std::unique_ptr<Line> (*open)(const std::string& rest, std::string* error);
};

bool any_path(const std::string& rest) { return !rest.empty(); }

// No name here is the start of another, so the order of rows does not matter; a new row that
// breaks this would depend on its place. The text in kLineKinds is separate and has to be kept in
// step.
const Kind kKinds[] = {
    {"none", "none", nullptr, open_none},
    {"modem", "modem", nullptr, open_modem_line},
    {"pty", "pty", nullptr, open_pty_line},
    {"tcp:", "tcp:HOST:PORT with a port 1..65535", tcp_form, open_tcp_line},
    {"listen:", "listen:[ADDR:]PORT with a numeric ADDR and a port 0..65535", listen_form,
     open_listen_line},
    {"exec:", "exec:COMMAND [ARGS...] with balanced quotes", command_form, open_exec_line},
    {"/", "a device path", any_path, open_device_line},
};

// The kind the setting names, and what follows its name.
const Kind* kind_of(const std::string& setting, std::string* rest) {
  // Rows without a form check need the whole setting to match, so "modem:5" finds no row, while
  // the others match by prefix: "tcp:host:23" leaves "host:23" in rest. When nothing matches, rest
  // is left untouched.
  for (const Kind& k : kKinds) {
    std::string name = k.name;
    if (k.form_ok == nullptr) {
      if (setting == name) {
        rest->clear();
        return &k;
      }
    } else if (setting.compare(0, name.size(), name) == 0) {
      *rest = setting.substr(name.size());
      return &k;
    }
  }
  return nullptr;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_modem_book(const char* s,
                                                                  std::string* fault) {
  std::vector<std::pair<std::string, std::string>> book;
  if (!s) return book;
  std::string v(s);
  std::size_t pos = 0;
  while (pos < v.size()) {
    // A comma inside quotes (an exec: command's argument) does not end an
    // entry. Quotes count only past the entry's '=': in the number they
    // are no quoting, and one there would hide a comma of the target that
    // ends the entry once the book is written out again.
    std::size_t end = pos;
    char quote = 0;
    bool past_eq = false;
    for (; end < v.size() && (quote || v[end] != ','); ++end) {
      char c = v[end];
      if (!past_eq) past_eq = c == '=';
      else if (c == '\\' && quote != '\'' && end + 1 < v.size()) ++end;
      else if (quote ? c == quote : (c == '\'' || c == '"')) quote = quote ? 0 : c;
    }
    std::string e = v.substr(pos, end - pos);
    pos = end + 1;
    if (e.empty()) continue;
    if (quote) {
      // it took every comma after it: what followed are no entries of it
      if (fault && fault->empty()) *fault = "'" + e + "' has a quote that is not closed";
      continue;
    }
    std::size_t eq = e.find('=');
    std::string number, host, port;
    if (eq != std::string::npos) {
      for (char c : e.substr(0, eq))
        if (c >= '0' && c <= '9') number += c;
    }
    std::string target = eq == std::string::npos ? "" : e.substr(eq + 1);
    bool program = target.rfind("exec:", 0) == 0 && command_form(target.substr(5));
    if (number.empty() || (!program && !split_host_port(target, &host, &port))) {
      if (fault && fault->empty()) *fault = "'" + e + "' is not one";
      continue;
    }
    book.emplace_back(number, e.substr(eq + 1));
  }
  return book;
}

// An empty result means the form is good, not that opening will succeed.
std::string line_setting_fault(const std::string& setting) {
  std::string rest;
  const Kind* k = kind_of(setting, &rest);
  if (k == nullptr) return kLineKinds;
  if (k->form_ok != nullptr && !k->form_ok(rest)) return k->form;
  return "";
}

std::unique_ptr<Line> make_line(const std::string& setting, std::string* error) {
  error->clear();
  std::string rest;
  const Kind* k = kind_of(setting.empty() ? "none" : setting, &rest);
  std::unique_ptr<Line> line;
  if (k == nullptr || (k->form_ok != nullptr && !k->form_ok(rest))) {
    *error = "'" + setting + "' is not " + line_setting_fault(setting);
  } else {
    line = k->open(rest, error);
  }
  // Covers both a refused setting and an open function that returned null, so callers get a usable
  // Line either way and learn of the failure from error.
  if (!line) line = std::make_unique<Line>();
  return line;
}

}  // namespace pc
