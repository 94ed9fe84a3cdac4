// A small program on the booted PC, run by the console tests:
//   keys  - prints each key read with getch() in hex until end of input (1Ah)
//   poll  - polls kbhit() until a break; its INT 23h hook says "break" and ends
#include <cstdio>
#include <cstring>

#include "code.h"
#include "conio.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "poll") == 0) {
    pc::set_vector(0x23, pc::make_entry([](pc::Regs& r) {
      std::printf("break\n");
      std::fflush(stdout);
      r.set_carry(true);
    }));
    std::printf("polling\n");
    std::fflush(stdout);
    for (;;) kbhit();
  }
  for (;;) {
    int k = getch();
    std::printf("%02x ", k);
    if (k == 0x1A) break;
  }
  std::printf("\n");
  return 0;
}
