// The console library of the programs: keyboard polling, direct console
// output and the millisecond delay. clock() and time() are the standard
// library's.
//
// kbhit() asks DOS (function 0Bh); when no key is waiting it idles the CPU
// until the next interrupt (a key, a timer tick, the network) and looks
// again, so a program polling in a tight loop costs next to no host CPU and
// still sees a key at once. getch() waits for a key (DOS 08h, no echo);
// extended keys read as 0 and then the scan code. putch()/cputs() write
// through the BIOS teletype. delay() waits with interrupts enabled and the
// CPU idle. All of them take a pending break (CTRL-C, SIGINT...) first.
#ifndef SOCKLIB_CONIO_H
#define SOCKLIB_CONIO_H

int kbhit(void);
int getch(void);
int getche(void);
int putch(int c);
int cputs(const char* s);
void delay(unsigned milliseconds);

#endif
