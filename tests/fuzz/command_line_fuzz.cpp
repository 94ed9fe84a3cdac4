// MODEMRUN's command line: the input is its arguments, one per line (a
// line may hold any byte but the line end). Each argument lies in memory of
// exactly its own size, so a read past its end is caught.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "code.h"
#include "cpu.h"
#include "modemrun.h"
#include "script.h"
#include "serial.h"

namespace {

void setup_machine() {
  static const bool done = [] {
    pc::set_vector(0x10, pc::make_entry([](pc::Regs& r) {
      if (r.ah() == 0x08) r.ax = 0x0720;
    }));
    return true;
  }();
  (void)done;
}

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "command line fuzz: %s\n", what);
  std::abort();
}

bool terminated(const char* s, std::size_t n) { return std::memchr(s, 0, n) != nullptr; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  setup_machine();
  modemrun_reset();
  std::vector<std::unique_ptr<char[]>> args;
  std::vector<char*> argv;
  static char program[] = "MODEMRUN";
  argv.push_back(program);
  std::size_t start = 0;
  for (std::size_t i = 0; i <= size; ++i) {
    if (i < size && data[i] != '\n') continue;
    if (i == size && start == size && size > 0) break;  // a last line end ends the last line
    std::size_t n = i - start;
    args.push_back(std::make_unique<char[]>(n + 1));
    if (n > 0) std::memcpy(args.back().get(), data + start, n);
    args.back()[n] = 0;
    argv.push_back(args.back().get());
    start = i + 1;
  }
  argv.push_back(nullptr);

  int status = examine_arguments(int(argv.size() - 1), argv.data());
  check(status == OPTION_DONE || status == 0 || status == 1, "unknown exit status");
  for (const auto& t : display_texts) check(terminated(t, sizeof t), "a setting's text unended");
  check(terminated(option_value, sizeof option_value), "option value unended");
  check(terminated(script_path, sizeof script_path), "script path unended");
  check(baud_index < 6, "baud outside the table");
  modemrun_reset();
  return 0;
}
