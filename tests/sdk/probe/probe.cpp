// Built against the installed kit: says whether the machine booted before
// main and whether a resident stack answers at one of the vectors 60h..6Fh,
// found the way a DOS program finds it (INT 21h function 35h, then the
// signature in the handler's first bytes).
#include <socklib/api.h>
#include <socklib/code.h>
#include <socklib/conio.h>
#include <socklib/dos.h>

#include <cstdio>
#include <cstring>

int main() {
  // The teletype output goes through the BIOS only on a booted machine.
  cputs("machine up\r\n");
  pc::require_dos();
  for (int v = API_FIRST_VECTOR; v <= API_LAST_VECTOR; ++v) {
    pc::Regs& r = pc::regs();
    r.ax = word(0x3500 | v);
    pc::int86(0x21);
    far_ptr<const char> h{r.bx, r.es};
    if (h.is_null()) continue;
    const char* code = h.get();
    for (int k = 0; k < API_SIGNATURE_WINDOW; ++k) {
      if (std::memcmp(code + k, API_SIGNATURE, sizeof API_SIGNATURE - 1) == 0) {
        std::printf("stack at 0x%X\n", v);
        return 0;
      }
    }
  }
  std::printf("no stack\n");
  return 0;
}
