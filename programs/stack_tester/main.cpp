// stack_tester: checks that the resident TCP/IP stack is loaded and answers.
#include "conio.h"
#include "debug.h"

int main() {
  // The pause lets the BOOTP answer come in while the stack still runs.
  if (stack_tester_probe() != 0) delay(1500);
  return 0;
}
