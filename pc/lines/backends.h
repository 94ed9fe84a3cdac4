// What the line backends share, and how the factory opens each of them.
// One file per kind of line beside this one; a new kind is one new file and
// one new entry in factory.cpp.
#pragma once

#include <memory>
#include <string>

#include "uart_lines.h"

namespace pc {

// Splits HOST:PORT at the last colon ([v6]:port allowed). False if malformed
// or the port is outside min_port..65535.
bool split_host_port(const std::string& s, std::string* host, std::string* port,
                     long min_port = 1);
// listen:[ADDR:]PORT with a numeric address and a port 0..65535 (0 picks one).
bool split_listen_address(const std::string& where, std::string* host, std::string* port);
void set_nonblocking(int fd);

std::unique_ptr<Line> open_pty(std::string* error);
std::unique_ptr<Line> open_tcp(const std::string& host, const std::string& port);
std::unique_ptr<Line> open_listen(const std::string& where, std::string* error);
std::unique_ptr<Line> open_device(const std::string& path, std::string* error);

}  // namespace pc
