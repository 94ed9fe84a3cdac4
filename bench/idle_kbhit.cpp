// How much host CPU a DOS-style program costs while it polls the keyboard in
// a tight loop (as the echo server and the dialer do). Runs for the given
// number of seconds (default 5) and prints CPU time against wall time.
//   build/bin/idle_kbhit [SECONDS] </dev/null
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "conio.h"

static double cpu_seconds() {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  auto start = std::chrono::steady_clock::now();
  double cpu0 = cpu_seconds();
  long polls = 0, keys = 0;
  for (;;) {
    if (kbhit()) {
      getch();
      keys++;
    }
    polls++;
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (wall >= seconds) {
      double cpu = cpu_seconds() - cpu0;
      std::printf("polls %ld, keys %ld, wall %.2f s, cpu %.3f s: %.2f%% of a core\n", polls,
                  keys, wall, cpu, 100.0 * cpu / wall);
      return 0;
    }
  }
}
