// The host tools' command line, the same for each: one operand, --help
// (usage on stdout, status 0), --version, and a wrong call refused with the
// usage on stderr and status 2. An argument that looks like an option (-x,
// or a DOS-style /?, /h) is never taken for the path of a file to make.
#pragma once

#include <cctype>
#include <cstdio>
#include <cstring>

namespace tools {

enum class Call { Run, Done, Refused };

inline bool looks_like_option(const char* a) {
  if (a[0] == '-') return true;
  return a[0] == '/' && (a[1] == '?' || std::isalpha(static_cast<unsigned char>(a[1]))) &&
         (a[2] == '\0' || a[2] == ':');
}

// Run: argv[1] is the operand. Otherwise the tool returns status() at once.
inline Call call_of(int argc, char** argv, const char* name, const char* usage) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(usage, stdout);
    return Call::Done;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("%s (socklib) %s\n", name, SOCKLIB_VERSION);
    return Call::Done;
  }
  if (argc != 2 || argv[1][0] == '\0' || looks_like_option(argv[1])) {
    std::fputs(usage, stderr);
    return Call::Refused;
  }
  return Call::Run;
}

inline int status(Call c) { return c == Call::Done ? 0 : 2; }

}  // namespace tools
