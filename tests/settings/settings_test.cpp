// The programs under the machine's PC_ settings: a setting the machine
// cannot use stops the program before it starts, with one line that names
// it; every start-up message comes before the program's first output.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process.h"

namespace {

using namespace std::chrono_literals;

// Starts two programs as child processes under chosen PC_ variables and checks their exit status
// and output. The first test expects a refusal and keeps stdout and stderr apart through Process,
// so that it can require an empty stdout and an exact stderr. The second expects a normal run and
// needs both streams on one pipe, since their relative order is what it checks; run_merged
// provides that. Both tests walk a table, so a new case is a new row. This text is held once
// because several refusals end with it.
const std::string kLines =
    "none, modem, pty, tcp:HOST:PORT, listen:[ADDR:]PORT, exec:COMMAND or a device path";

TEST(Settings, OneThatCannotBeUsedStopsTheProgramBeforeItStarts) {
  struct Case {
    const char* program;
    std::vector<std::string> env;
    std::string line;  // the one line on stderr
  } cases[] = {
      {MODEMRUN_PATH, {"PC_COM2=bogus"}, "pc: PC_COM2=bogus: must be " + kLines},
      {MODEMRUN_PATH, {"PC_COM3="}, "pc: PC_COM3 is empty: must be " + kLines},
      {MODEMRUN_PATH, {"PC_COM1=tcp:nohost"},
       "pc: PC_COM1=tcp:nohost: must be tcp:HOST:PORT with a port 1..65535"},
      {MODEMRUN_PATH, {"PC_COM4=listen:localhost:23"},
       "pc: PC_COM4=listen:localhost:23: must be listen:[ADDR:]PORT with a numeric ADDR and a "
       "port 0..65535"},
      {MODEMRUN_PATH, {"PC_COM1=exec:sh -c 'open"},
       "pc: PC_COM1=exec:sh -c 'open: must be exec:COMMAND [ARGS...] with balanced quotes"},
      {MODEMRUN_PATH, {"PC_UART=8251"}, "pc: PC_UART=8251: must be 8250, 16450 or 16550"},
      {MODEMRUN_PATH, {"PC_UART_FIFO=yes"}, "pc: PC_UART_FIFO=yes: must be 0 or 1"},
      {MODEMRUN_PATH, {"PC_UART_SPEED=fast"}, "pc: PC_UART_SPEED=fast: must be baud or host"},
      {STACK_TESTER_PATH, {"PC_ISOLATE=1", "PC_PPP_VJ=yes"},
       "pc: PC_PPP_VJ=yes: must be 1 (VJ header compression asked for and accepted) or 0"},
      {MODEMRUN_PATH, {"PC_MODEM_BOOK=5551234"},
       "pc: PC_MODEM_BOOK=5551234: must be NUMBER=HOST:PORT or NUMBER=exec:COMMAND entries, "
       "comma-separated; "
       "'5551234' is not one"},
      {MODEMRUN_PATH, {"PC_TRACE=bogus"},
       "pc: PC_TRACE=bogus: must be comma-separated stack, uart, int, bios, dos or all"},
      {STACK_TESTER_PATH, {"PC_ISOLATE=1", "PC_TRACE=stack,uarts"},
       "pc: PC_TRACE=stack,uarts: must be comma-separated stack, uart, int, bios, dos or all"},
      {STACK_TESTER_PATH, {"PC_ISOLATE=1", "PC_STACK=0x70"},
       "pc: PC_STACK=0x70: must be off or a vector 0x60..0x6F (0x61, 61h or 61)"},
      {STACK_TESTER_PATH, {"PC_ISOLATE=1", "PC_STACK="},
       "pc: PC_STACK is empty: must be off or a vector 0x60..0x6F (0x61, 61h or 61)"},
      {STACK_TESTER_PATH, {"PC_ISOLATE=1", "PC_FORWARD=tcp:7007"},
       "pc: PC_FORWARD=tcp:7007: must be tcp:[ADDR:]HOSTPORT:[GUESTADDR:]GUESTPORT or udp:..., "
       "comma-separated; 'tcp:7007': expected tcp:[ADDR:]HOSTPORT:[GUESTADDR:]GUESTPORT"},
      {STACK_TESTER_PATH, {"PC_ISOLATE=maybe"},
       "pc: PC_ISOLATE=maybe: must be 1 (on, yes) or 0 (off, no)"},
      {STACK_TESTER_PATH, {"PC_ISOLATE=1", "PC_DNS_PORT=70000"},
       "pc: PC_DNS_PORT=70000: must be a port 1..65535"},
      {STACK_TESTER_PATH, {"PC_ISOLATE=1", "PC_PCAP="},
       "pc: PC_PCAP is empty: must be the path of a capture file"},
      {STACK_TESTER_PATH, {"PC_ISOLATE=1", "PC_LAN=vde"},
       "pc: PC_LAN=vde: must be slirp or vde:DIR (DIR: the folder of a vde_switch -s DIR)"},
      {STACK_TESTER_PATH, {"PC_ISOLATE=1", "PC_MAC=ff:ff:ff:ff:ff:ff"},
       "pc: PC_MAC=ff:ff:ff:ff:ff:ff: must be an Ethernet address such as 52:54:00:12:34:56, "
       "not a group address"},
      {STACK_TESTER_PATH, {"PC_ISOLATE=1", "PC_MTU=400"},
       "pc: PC_MTU=400: must be an MTU of 576 to 15400 bytes"},
      {MODEMRUN_PATH, {"PC_LAN=vde:"},
       "pc: PC_LAN=vde:: must be slirp or vde:DIR (DIR: the folder of a vde_switch -s DIR)"},
      {STACK_TESTER_PATH, {"PC_ISOLATE=1", "PC_LINK=slip:COM5"},
       "pc: PC_LINK=slip:COM5: must be lan, slip:COMn[:BAUD], cslip:COMn[:BAUD] or ppp:COMn[:BAUD] "
       "(COM1..COM4, a "
       "BAUD that divides 115200)"},
      // a secret is never echoed, not even when it cannot be used
      {STACK_TESTER_PATH, {"PC_ISOLATE=1", "PC_PPP_PASSWORD=" + std::string(300, 's')},
       "pc: PC_PPP_PASSWORD=(not shown): must be 1 to 255 bytes"},
      {STACK_TESTER_PATH, {"PC_ISOLATE=1", "PC_PPP_USER="},
       "pc: PC_PPP_USER is empty: must be 1 to 255 bytes"},
      // every program checks every setting, whatever it has
      {STACK_TESTER_PATH, {"PC_ISOLATE=1", "PC_COM2=bogus"}, "pc: PC_COM2=bogus: must be " + kLines},
      {MODEMRUN_PATH, {"PC_STACK=0x70"},
       "pc: PC_STACK=0x70: must be off or a vector 0x60..0x6F (0x61, 61h or 61)"},
      {MODEMRUN_PATH, {"PC_FORWARD=tcp:7007"},
       "pc: PC_FORWARD=tcp:7007: must be tcp:[ADDR:]HOSTPORT:[GUESTADDR:]GUESTPORT or udp:..., "
       "comma-separated; 'tcp:7007': expected tcp:[ADDR:]HOSTPORT:[GUESTADDR:]GUESTPORT"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> env = c.env;
    env.push_back("NO_COLOR=1");
    Process p(c.program, {}, env);
    ASSERT_TRUE(p.started());
    EXPECT_EQ(p.wait(10s), 2) << c.line;
    EXPECT_EQ(p.out(), "") << c.line;
    EXPECT_EQ(p.err(), c.line + "\n");
  }
}

// Runs a program with stdout and stderr on one pipe and `input` as its
// keys; killed if it has not ended after 20 s.
struct Merged {
  // Stays -1 when the pipes or the program could not be set up; otherwise the exit status, or 128
  // plus the signal number.
  int status = -1;
  std::string text;
};

// The child gets exactly `env` and inherits no variables, so PC_ settings in the tester's own
// shell cannot change a result. Anything the program needs from the environment has to be in the
// row.
Merged run_merged(const char* path, const std::vector<std::string>& args,
                  const std::vector<std::string>& env, const std::string& input) {
  Merged r;
  int out[2], in[2];
  if (pipe(out) != 0 || pipe(in) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  // Descriptors 1 and 2 become copies of one pipe end, so the text arrives in the order in which
  // the child writes it.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  // The actions run in the order they were added, so the originals close only after their copies
  // exist. A child that kept in[1] would hold its own input open and could never see its end.
  for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&fa, fd);
  // The arrays borrow the strings' storage; `args` and `env` must stay unchanged until the spawn
  // call returns. Each array ends with a null pointer, as posix_spawn requires.
  std::vector<char*> argv{const_cast<char*>(path)};
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, path, &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its write end before the loop: while it is open, read never reports end
  // of file.
  close(out[1]);
  close(in[0]);
  // posix_spawn returns an error number directly. Without a child there is nothing to wait for,
  // and status keeps its -1.
  if (spawned != 0) {
    close(out[0]);
    close(in[1]);
    return r;
  }
  // Written in one piece before any output is read, so `input` has to fit in the pipe's buffer;
  // the rows send at most one byte.
  ssize_t n = write(in[1], input.data(), input.size());
  (void)n;
  auto end = std::chrono::steady_clock::now() + 20s;
  char buf[4096];
  for (;;) {
    pollfd pf{out[0], POLLIN, 0};
    // The 100 ms limit lets a silent child reach the deadline check. A hang-up also makes poll
    // return 1; read then gives 0 and the loop ends.
    if (poll(&pf, 1, 100) == 1) {
      n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      r.text.append(buf, std::size_t(n));
    } else if (std::chrono::steady_clock::now() > end) {
      kill(pid, SIGKILL);
      break;
    }
  }
  close(out[0]);
  // The input stays open during the run, so the child sees its keys without an end of file after
  // them. It closes before waitpid, which would otherwise wait on a child still reading.
  close(in[1]);
  int st = 0;
  waitpid(pid, &st, 0);
  // A child killed at the deadline gives 128 + 9 = 137, which no caller can mistake for success.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

TEST(Settings, StartUpMessagesComeBeforeTheProgramsOutput) {
  struct Case {
    const char* program;
    std::vector<std::string> args, env;
    std::string input;
    std::string message;  // its start: the first thing the run shows, once
    std::string output;   // the program's first output right after it
  } cases[] = {
      {STACK_TESTER_PATH, {}, {"PC_ISOLATE=1", "PC_FORWARD=", "PC_PCAP=/dev/full"}, "",
       "resident: PC_PCAP=/dev/full: cannot write: No space left on device; no capture\n",
       "\r\nTCP/IP PROTOCOL STACK TESTER "},
      {MODEMRUN_PATH, {"/c:2"}, {"PC_COM2=listen:127.0.0.1:0", "NO_COLOR=1"}, "\x1a",
       "pc: COM2 is listening on 127.0.0.1:", "\n\rMODEMRUN"},
      // a misspelt name is said in every program, and the program starts
      {MODEMRUN_PATH, {"/c:2"}, {"PC_ISOLTE=1", "NO_COLOR=1"}, "\x1a",
       "pc: PC_ISOLTE is no setting and is ignored; the nearest is PC_ISOLATE\n", "\n\rMODEMRUN"},
      {STACK_TESTER_PATH, {}, {"PC_ISOLATE=1", "PC_FORWARD=", "PC_DNSPORT=53"}, "",
       "pc: PC_DNSPORT is no setting and is ignored; the nearest is PC_DNS_PORT\n",
       "\r\nTCP/IP PROTOCOL STACK TESTER "},
  };
  for (const Case& c : cases) {
    Merged r = run_merged(c.program, c.args, c.env, c.input);
    EXPECT_EQ(r.status, 0) << r.text;
    // Searching backwards from position 0 can match only at index 0, so this is a starts-with
    // check.
    ASSERT_EQ(r.text.rfind(c.message, 0), 0u) << r.text;
    EXPECT_EQ(r.text.find(c.message, 1), std::string::npos) << "said once: " << r.text;
    // The output is looked for after the first newline, not after the message's length: the COM2
    // row stops before the port number, which the system picks because the setting asks for port
    // 0.
    std::size_t eol = r.text.find('\n');
    ASSERT_NE(eol, std::string::npos);
    // eol + 1 is at most the text's size, which compare accepts, so a run that shows nothing more
    // fails here without throwing.
    EXPECT_EQ(r.text.compare(eol + 1, c.output.size(), c.output), 0) << r.text;
  }
}

}  // namespace
