/*
 * Plays a program that types AT commands at the UART and reads the modem's answers, with a TCP
 * peer or a child process as the far end of the call. ModemPort joins the UART to a modem and
 * raises DTR and RTS; say() types a command and returns the echo and the answer together, so
 * expected texts hold both. The tests go from command state through dialling, the escape and
 * hang-up to calls coming in, then take the Telnet coder and the number book on their own. Speeds
 * and waits matter: CONNECT reports the UART's rate, and the escape needs silence around it.
 */
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "lines/telnet.h"
#include "private_hosts.h"
#include "tcp_peer.h"
#include "uart.h"
#include "uart_io.h"
#include "uart_lines.h"
#include "wait.h"

namespace {

using pc::Uart;
using namespace std::chrono_literals;

struct ModemPort {
  std::unique_ptr<Uart> uart;
  // Works on *uart and is declared after it, so it is destroyed first.
  std::unique_ptr<UartIo> io;

  // listen: the port where calls come in, none if 0.
  explicit ModemPort(std::vector<std::pair<std::string, std::string>> book = {}, int listen = 0,
                     bool telnet = false) {
    std::string error;
    uart = std::make_unique<Uart>(
        Uart::Config{}, pc::make_modem(std::move(book),
                                       listen ? "127.0.0.1:" + std::to_string(listen) : "", &error,
                                       telnet));
    EXPECT_EQ(error, "");
    io = std::make_unique<UartIo>(*uart);
    io->out(Uart::kMcr, 0x03);  // DTR and RTS on, 9600 baud from reset
  }
  // Types a command and returns what the modem answers up to `until`.
  std::string say(const std::string& s, const std::string& until) {
    // The text returned starts with whatever was still unread, so a stray earlier message also
    // makes the caller's comparison fail.
    EXPECT_TRUE(io->send(s));
    return io->read_until(until);
  }
  bool dcd() { return (io->in(Uart::kMsr) & 0x80) != 0; }
};

TEST(Modem, CommandState) {
  struct Step {
    const char* in;
    // The echo comes first, then the result: "AT\r" is followed by "\r\nOK\r\n", or with numeric
    // results by "0\r". With echo off only the result is left, and in quiet mode only the echo.
    const char* out;
  };
  struct Case {
    const char* name;
    // Steps share one modem, so a later step can prove what an earlier one did: after "ATJ\bE0"
    // the missing echo shows that the J was erased and E0 ran. 4294967299 is 2^32 + 3, which cut
    // to 32 bits would be register 3; reading S3 as 013 afterwards shows it was not touched.
    std::vector<Step> steps;
  } cases[] = {
      {"AT", {{"AT\r", "AT\r\r\nOK\r\n"}}},
      {"lower case", {{"at\r", "at\r\r\nOK\r\n"}}},
      {"echo off", {{"ATE0\r", "ATE0\r\r\nOK\r\n"}, {"AT\r", "\r\nOK\r\n"}}},
      {"numeric results", {{"ATV0\r", "ATV0\r0\r"}, {"ATJ\r", "ATJ\r4\r"}}},
      {"quiet", {{"ATQ1\r", "ATQ1\r"}, {"ATQ0\r", "ATQ0\r\r\nOK\r\n"}}},
      {"ATZ restores the profile", {{"ATE0V0\r", "ATE0V0\r0\r"}, {"ATZ\r", "\r\nOK\r\n"},
                                    {"AT\r", "AT\r\r\nOK\r\n"}}},
      {"S register", {{"ATS7?\r", "ATS7?\r\r\n050\r\n\r\nOK\r\n"}}},
      {"init string", {{"ATX4&C1&D2 L0M1\r", "ATX4&C1&D2 L0M1\r\r\nOK\r\n"}}},
      {"unknown command", {{"ATJ\r", "ATJ\r\r\nERROR\r\n"}}},
      {"empty dial string", {{"ATD\r", "ATD\r\r\nERROR\r\n"}}},
      {"number not in the book", {{"ATDT555-1234\r", "ATDT555-1234\r\r\nNO CARRIER\r\n"}}},
      {"a program is dialled only from the book", {{"ATDexec:true\r", "ATDexec:true\r\r\nERROR\r\n"}}},
      {"nothing to answer", {{"ATA\r", "ATA\r\r\nNO CARRIER\r\n"}}},
      {"no call to go back to", {{"ATO\r", "ATO\r\r\nERROR\r\n"}}},
      {"text without AT is only echoed", {{"hello\r", "hello\r"}, {"AT\r", "AT\r\r\nOK\r\n"}}},
      {"backspace edits the line", {{"ATJ\bE0\r", "ATJ\bE0\r\r\nOK\r\n"}, {"AT\r", "\r\nOK\r\n"}}},
      {"a long number is not a small one",
       {{"ATS4294967299=5\r", "ATS4294967299=5\r\r\nERROR\r\n"},
        {"ATS3?\r", "ATS3?\r\r\n013\r\n\r\nOK\r\n"}}},
  };
  for (const Case& c : cases) {
    // A new modem for each case, so echo, result form and S registers start from their defaults.
    ModemPort m;
    for (const Step& s : c.steps) {
      EXPECT_EQ(m.say(s.in, s.out), s.out) << c.name;
    }
    // Catches anything sent beyond the expected answer, such as a second result code.
    EXPECT_EQ(m.io->drain(30ms), "") << c.name;
  }
}

TEST(Modem, DialsANumberFromTheBookAndFollowsTheCall) {
  TcpListener server;
  ModemPort m({{"5551234", "127.0.0.1:" + std::to_string(server.port())}});
  EXPECT_FALSE(m.dcd());
  // The spaces are dropped before the number is looked up, so "555 1234" finds the entry 5551234.
  // 9600 is the UART's speed after reset.
  EXPECT_EQ(m.say("ATDT 555 1234\r", "CONNECT 9600\r\n"), "ATDT 555 1234\r\r\nCONNECT 9600\r\n");
  ASSERT_TRUE(server.accept());
  EXPECT_TRUE(m.dcd()) << "DCD follows the call";
  ASSERT_TRUE(m.io->send("data out"));
  EXPECT_EQ(server.read_until("data out"), "data out");
  server.write("data in");
  EXPECT_EQ(m.io->read_until("data in"), "data in");
  server.reset();
  EXPECT_EQ(m.io->read_until("NO CARRIER\r\n"), "\r\nNO CARRIER\r\n");
  EXPECT_TRUE(eventually([&] { return !m.dcd(); }));
}

TEST(Modem, RefusedCallIsBusy) {
  ModemPort m;
  std::string dial = "ATDP127.0.0.1:" + std::to_string(refused_port()) + "\r";
  // A refused connection gives BUSY, whereas a number missing from the book gives NO CARRIER.
  EXPECT_EQ(m.say(dial, "BUSY\r\n"), dial + "\r\nBUSY\r\n");
}

TEST(Modem, DialTriesEachAddressOfTheNameInTurn) {
  with_localhost_refusing_first([](TcpListener& server) -> std::string {
    ModemPort m;
    std::string dial = "ATDTlocalhost:" + std::to_string(server.port()) + "\r";
    // The refusal by ::1 must not end the dialling as BUSY; only the outcome of the last address
    // tried may be reported.
    std::string got = m.say(dial, "CONNECT 9600\r\n");
    if (got != dial + "\r\nCONNECT 9600\r\n") return "the call to localhost got " + got;
    if (!server.accept()) return "no call reached 127.0.0.1 after ::1 refused";
    return "";
  });
}

TEST(Modem, EscapeWithGuardTimeThenBackOnlineAndHangUp) {
  TcpListener server;
  ModemPort m;
  EXPECT_EQ(m.say("ATS12=10\r", "OK\r\n"), "ATS12=10\r\r\nOK\r\n");  // 200 ms guard time
  std::string dial = "ATDT127.0.0.1:" + std::to_string(server.port()) + "\r";
  EXPECT_EQ(m.say(dial, "CONNECT 9600\r\n"), dial + "\r\nCONNECT 9600\r\n");
  ASSERT_TRUE(server.accept());

  ASSERT_TRUE(m.io->send("a+b"));  // a plus inside data is data
  EXPECT_EQ(server.read_until("a+b"), "a+b");
  // 300 ms of silence is longer than the 200 ms guard time, so the pluses that follow can count as
  // an escape. Another guard time must pass after them before OK comes, which read_until waits
  // out.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(m.io->send("+++"));
  EXPECT_EQ(m.io->read_until("OK\r\n"), "\r\nOK\r\n");
  EXPECT_EQ(server.read_until("+++"), "+++") << "the escape characters go out as data";
  EXPECT_TRUE(m.dcd()) << "the call stays up in command state";

  server.write("while away");
  // Had the modem passed the far end's bytes on in command state, they would stand before or
  // inside this answer and the comparison would fail.
  EXPECT_EQ(m.say("ATO\r", "CONNECT 9600\r\n"), "ATO\r\r\nCONNECT 9600\r\n");
  EXPECT_EQ(m.io->read_until("while away"), "while away") << "held in the connection, not lost";

  // Going back online starts data state anew, so the second escape needs its own silence before
  // it.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(m.io->send("+++"));
  EXPECT_EQ(m.io->read_until("OK\r\n"), "\r\nOK\r\n");
  EXPECT_EQ(m.say("ATH\r", "OK\r\n"), "ATH\r\r\nOK\r\n");
  EXPECT_TRUE(server.closed_by_peer());
  EXPECT_TRUE(eventually([&] { return !m.dcd(); }));
}

TEST(Modem, DtrDropHangsUp) {
  TcpListener server;
  ModemPort m;
  std::string dial = "ATD127.0.0.1:" + std::to_string(server.port()) + "\r";
  EXPECT_EQ(m.say(dial, "CONNECT 9600\r\n"), dial + "\r\nCONNECT 9600\r\n");
  ASSERT_TRUE(server.accept());
  // Drops DTR but keeps RTS on, so that the NO CARRIER message can still come in.
  m.io->out(Uart::kMcr, 0x02);
  EXPECT_TRUE(server.closed_by_peer());
  EXPECT_EQ(m.io->read_until("NO CARRIER\r\n"), "\r\nNO CARRIER\r\n");
  EXPECT_FALSE(m.dcd());
  m.io->out(Uart::kMcr, 0x03);
  EXPECT_EQ(m.say("AT\r", "OK\r\n"), "AT\r\r\nOK\r\n");
}

TEST(Modem, BookNumberCanNameAProgram) {
  // The shell prints its process id and then exec puts cat in its place under the same id, so the
  // number read below belongs to the program that is running.
  ModemPort m({{"5551212", "exec:sh -c 'echo $$; exec cat'"}, {"5551213", "exec:sh -c 'echo bye'"}});
  EXPECT_EQ(m.say("ATS12=10\r", "OK\r\n"), "ATS12=10\r\r\nOK\r\n");
  EXPECT_EQ(m.say("ATDT5551212\r", "CONNECT 9600\r\n"), "ATDT5551212\r\r\nCONNECT 9600\r\n");
  EXPECT_TRUE(m.dcd());
  std::string line = m.io->read_until("\n");
  ASSERT_NE(line.find('\n'), std::string::npos);
  pid_t pid = std::stoi(line);
  // The modem echoes only in command state; in data state this text comes back because cat returns
  // it.
  ASSERT_TRUE(m.io->send("echoed"));
  EXPECT_EQ(m.io->read_until("echoed"), "echoed");
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(m.io->send("+++"));
  EXPECT_EQ(m.io->read_until("OK\r\n"), "+++\r\nOK\r\n") << "cat returns the escape, then the modem answers";
  EXPECT_EQ(m.say("ATH\r", "OK\r\n"), "ATH\r\r\nOK\r\n");
  // Signal 0 only asks whether the process exists. One that has ended but is not yet reaped still
  // exists, so this fails unless it has been reaped too.
  EXPECT_NE(kill(pid, 0), 0) << "hanging up ends the program";
  int st;
  // ECHILD means that this process has no children left at all, running or ended.
  EXPECT_TRUE(waitpid(-1, &st, WNOHANG) < 0 && errno == ECHILD) << "and reaps it";

  EXPECT_EQ(m.say("ATDT5551213\r", "bye"), "ATDT5551213\r\r\nCONNECT 9600\r\nbye");
  // say() stopped right after "bye", so the newline that echo printed is still unread and stands
  // before the modem's message.
  EXPECT_EQ(m.io->read_until("NO CARRIER\r\n"), "\n\r\nNO CARRIER\r\n") << "its exit is the far end's";
  EXPECT_TRUE(eventually([&] { return !m.dcd(); }));
}

// Calls coming in: each case a script of what the caller and the PC do, and
// what the PC then reads.
TEST(Modem, AnswersCallsComingIn) {
  enum Op { Type, Expect, Call, CallerSends, CallerGets, CallerLeaves, SecondCallerRefused,
            CallerCut, Dcd, NoDcd, RiGoesOff, DtrDrop, DtrUp, Quiet, Pause };
  struct Step {
    Op op;
    // What is typed, sent or expected; the steps that only act or look at a pin leave it empty.
    const char* text;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"ATA answers, the far end hangs up",
       {{Call, ""}, {Expect, "\r\nRING\r\n"}, {NoDcd, ""}, {Type, "ATA\r"},
        {Expect, "ATA\r\r\nCONNECT 9600\r\n"}, {Dcd, ""}, {CallerSends, "from the caller"},
        {Expect, "from the caller"}, {Type, "to the caller"}, {CallerGets, "to the caller"},
        {CallerLeaves, ""}, {Expect, "\r\nNO CARRIER\r\n"}, {NoDcd, ""}}},
      {"numeric codes",
       {{Type, "ATV0\r"}, {Expect, "ATV0\r0\r"}, {Call, ""}, {Expect, "2\r"}, {Type, "ATA\r"},
        {Expect, "ATA\r12\r"}}},
      {"S0=1 answers the first ring, and what the caller sent first is kept",
       {{Type, "ATS0=1\r"}, {Expect, "OK\r\n"}, {Call, ""}, {CallerSends, "early"},
        {Expect, "\r\nRING\r\n\r\nCONNECT 9600\r\n"}, {Dcd, ""}, {Expect, "early"}}},
      {"S0=2 answers the second ring, S1 counts them",
       {{Type, "ATS0=2\r"}, {Expect, "OK\r\n"}, {Call, ""}, {Expect, "\r\nRING\r\n"},
        {Type, "ATS1?\r"}, {Expect, "ATS1?\r\r\n001\r\n\r\nOK\r\n"},
        {Expect, "\r\nRING\r\n\r\nCONNECT 9600\r\n"}, {Dcd, ""}}},
      {"a caller who leaves before the answer stops the ringing",
       {{Call, ""}, {Expect, "\r\nRING\r\n"}, {CallerLeaves, ""}, {RiGoesOff, ""},
        {Type, "ATS1?\r"}, {Expect, "ATS1?\r\r\n000\r\n\r\nOK\r\n"}, {Type, "ATA\r"},
        {Expect, "ATA\r\r\nNO CARRIER\r\n"}}},
      {"a second caller is refused while one rings and while one is answered",
       {{Call, ""}, {Expect, "\r\nRING\r\n"}, {SecondCallerRefused, ""}, {Type, "ATA\r"},
        {Expect, "CONNECT 9600\r\n"}, {SecondCallerRefused, ""}, {CallerSends, "still here"},
        {Expect, "still here"}}},
      {"ATH after the escape hangs up, and the next caller rings afresh",
       {{Type, "ATS0=1S12=10\r"}, {Expect, "OK\r\n"}, {Call, ""},
        {Expect, "\r\nRING\r\n\r\nCONNECT 9600\r\n"}, {Pause, ""}, {Type, "+++"},
        {Expect, "\r\nOK\r\n"}, {Dcd, ""}, {Type, "ATH\r"}, {Expect, "ATH\r\r\nOK\r\n"},
        {CallerCut, ""}, {NoDcd, ""}, {Type, "ATS1?\r"}, {Expect, "000"}, {Call, ""},
        {Expect, "\r\nRING\r\n\r\nCONNECT 9600\r\n"}}},
      {"DTR dropping hangs up an answered call",
       {{Type, "ATS0=1\r"}, {Expect, "OK\r\n"}, {Call, ""}, {Expect, "CONNECT 9600\r\n"},
        {DtrDrop, ""}, {CallerCut, ""}, {Expect, "\r\nNO CARRIER\r\n"}, {NoDcd, ""},
        {DtrUp, ""}, {Type, "AT\r"}, {Expect, "AT\r\r\nOK\r\n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A port where nothing listens refuses connections, and for the same reason the modem can take
    // it for its own listener.
    int port = refused_port();
    ModemPort m({}, port);
    // Kept outside the loop over the steps, as the connection must last from one step to the next;
    // a second Call replaces it.
    std::unique_ptr<TcpClient> caller;
    for (const Step& s : c.steps) {
      std::string text = s.text;
      switch (s.op) {
        case Type: ASSERT_TRUE(m.io->send(text)); break;
        case Expect: {
          // Rings start six seconds apart, two on and four off, so the case that answers the
          // second ring needs a wait longer than that.
          std::string got = m.io->read_until(text, 10s);
          // Compares only the end of what was read, as an echo may come first: for "OK\r\n" after
          // "ATS0=1\r\r\nOK\r\n" the last 4 of 13 characters count. When too little came, the
          // start is 0, since the unsigned subtraction would wrap and substr would throw.
          ASSERT_EQ(got.substr(got.size() < text.size() ? 0 : got.size() - text.size()), text)
              << "read " << got;
          break;
        }
        case Call:
          caller = std::make_unique<TcpClient>(port);
          ASSERT_TRUE(caller->connected());
          break;
        case CallerSends: caller->write(text); break;
        case CallerGets: EXPECT_EQ(caller->read_until(text), text); break;
        case CallerLeaves: caller->reset(); break;
        case CallerCut: EXPECT_TRUE(caller->closed_by_peer()); break;
        // This client is gone at the end of the step, while the first caller's connection has to
        // survive it; later steps still use that one.
        case SecondCallerRefused: {
          TcpClient second(port);
          EXPECT_TRUE(second.closed_by_peer()) << "the second caller hears its end";
          break;
        }
        case Dcd: EXPECT_TRUE(eventually([&] { return m.dcd(); })); break;
        case NoDcd: EXPECT_TRUE(eventually([&] { return !m.dcd(); })); break;
        case RiGoesOff:
          // RI would fall by itself after two seconds; a limit of one second shows that the
          // caller's leaving ended it.
          EXPECT_TRUE(eventually([&] { return !(m.io->in(Uart::kMsr) & 0x40); }, 1s))
              << "before its two seconds are up";
          break;
        case DtrDrop: m.io->out(Uart::kMcr, 0x02); break;
        case DtrUp: m.io->out(Uart::kMcr, 0x03); break;
        case Quiet: EXPECT_EQ(m.io->drain(100ms), ""); break;
        // Longer than the 200 ms guard time that S12=10 sets, so the escape typed next is
        // recognised.
        case Pause: std::this_thread::sleep_for(300ms); break;
      }
    }
    // A script must account for all that the PC reads: a RING or result code too many fails here.
    EXPECT_EQ(m.io->drain(30ms), "");
  }
}

// RI follows the ring: on for two seconds, and its fall is TERI and a
// modem-status interrupt.
TEST(Modem, RingRaisesRiAndItsFallInterrupts) {
  int port = refused_port();
  ModemPort m({}, port);
  m.io->out(Uart::kMcr, 0x0B);  // DTR, RTS, OUT2
  // Bit 3 of IER enables the modem-status interrupt; OUT2, set above, lets it through to the
  // interrupt line that irq_level() reports.
  m.io->out(Uart::kIer, 0x08);
  // Reading MSR clears its change bits, so whatever raising DTR and RTS left there cannot pass for
  // the ring's interrupt.
  m.io->in(Uart::kMsr);
  TcpClient caller(port);
  ASSERT_TRUE(caller.connected());
  EXPECT_EQ(m.io->read_until("RING\r\n"), "\r\nRING\r\n");
  auto rang = std::chrono::steady_clock::now();
  byte msr = m.io->in(Uart::kMsr);
  // 0x44 picks RI (0x40) and TERI (0x04), the bit that records RI going from on to off.
  EXPECT_EQ(msr & 0x44, 0x40) << "RI on, no TERI while it rises";
  EXPECT_EQ(m.io->in(Uart::kIir) & 0x0F, 0x01) << "a rising RI does not interrupt";
  // In the low four bits of IIR, 0x01 means nothing is pending and 0x00 is the modem-status
  // interrupt.
  ASSERT_TRUE(eventually([&] { return (m.io->in(Uart::kIir) & 0x0F) == 0x00; }, 5s));
  // The clock starts only after the RING text has been read, which is later than RI's rise: its 8
  // characters alone take about 8 ms at 9600 baud. The 200 ms of slack covers that.
  EXPECT_GE(std::chrono::steady_clock::now() - rang, 1800ms) << "RI stays on for two seconds";
  EXPECT_TRUE(m.uart->irq_level());
  msr = m.io->in(Uart::kMsr);
  EXPECT_EQ(msr & 0x44, 0x04) << "RI off, TERI set";
  EXPECT_EQ(m.io->in(Uart::kIir) & 0x0F, 0x01) << "reading MSR ends the interrupt";
  EXPECT_EQ(m.io->drain(1000ms), "") << "four seconds quiet between rings";
}

// Telnet on the network side: each case bytes from the network in turn,
// what the terminal gets, what goes back, and then what the terminal's
// bytes become.
TEST(Telnet, DecodesAndAnswersTheNetworkAndEncodesTheTerminal) {
  const std::string iac = "\xff", will = "\xfb", wont = "\xfc", do_ = "\xfd", dont = "\xfe";
  // Binary is option 0, so its string needs an explicit length; written as "\0" it would be empty.
  const std::string bin(1, '\0'), echo = "\x01", ttype = "\x18";
  struct Case {
    const char* name;
    // Each piece is a separate decode call on the same object, so a sequence cut in two must be
    // remembered between calls.
    std::vector<std::string> in;
    // In order: what the terminal gets, what goes back to the network, what the terminal types and
    // what that becomes. For example, an offer of echo (WILL) is answered with DONT, and a request
    // for the terminal type (DO) with WONT.
    std::string data, reply, typed, out;
  } cases[] = {
      {"plain text", {"hello"}, "hello", "", "hi", "hi"},
      {"IAC doubled both ways", {"a" + iac + iac + "b"}, "a\xff" "b", "", "\xff", iac + iac},
      {"an IAC pair split between reads", {"a" + iac, iac + "b"}, "a\xff" "b", "", "", ""},
      {"options refused", {iac + will + echo + iac + do_ + ttype + "x"}, "x",
       iac + dont + echo + iac + wont + ttype, "", ""},
      {"refusing is no change: no answer to WONT or DONT", {iac + wont + echo + iac + dont + ttype},
       "", "", "", ""},
      {"NUL after CR dropped, CR out gets a NUL unless LF follows",
       {std::string("a\r") + '\0' + "b\r\n"}, "a\rb\r\n", "", "x\ry\r\n", std::string("x\r") + '\0' + "y\r\n"},
      {"binary honoured each way, once",
       {iac + do_ + bin + iac + will + bin + iac + will + bin, std::string("\r") + '\0'},
       std::string("\r") + '\0', iac + will + bin + iac + do_ + bin, "\r\xff", "\r\xff\xff"},
      {"subnegotiation and commands skipped",
       {iac + "\xfa\x18\x01" + iac + "\xf0" + "k" + iac + "\xf1" + iac + "\xf9" + "!"}, "k!", "", "",
       ""},
  };
  for (const Case& c : cases) {
    pc::Telnet t;
    std::string data, reply;
    for (const std::string& in : c.in)
      t.decode(reinterpret_cast<const byte*>(in.data()), in.size(), &data, &reply);
    EXPECT_EQ(data, c.data) << c.name;
    EXPECT_EQ(reply, c.reply) << c.name;
    // Encoded after the decoding on the same object, because agreeing to binary changes it: a lone
    // CR then goes out without the NUL, while 0xff is still doubled.
    EXPECT_EQ(t.encode(reinterpret_cast<const byte*>(c.typed.data()), c.typed.size()), c.out)
        << c.name;
  }
}

TEST(Modem, TelnetOnTheCallsNetworkSide) {
  TcpListener server;
  ModemPort m({}, 0, true);
  std::string dial = "ATD127.0.0.1:" + std::to_string(server.port()) + "\r";
  EXPECT_EQ(m.say(dial, "CONNECT 9600\r\n"), dial + "\r\nCONNECT 9600\r\n");
  ASSERT_TRUE(server.accept());
  // The literal is split before "b" because b is a hex digit, which the escape \xff would
  // otherwise take in.
  server.write("\xff\xfd\x18" "a\xff\xff" "b");  // DO TERMINAL-TYPE, then a\xffb
  EXPECT_EQ(m.io->read_until("b"), "a\xff" "b");
  EXPECT_EQ(server.read_until("\xff\xfc\x18"), "\xff\xfc\x18") << "WONT TERMINAL-TYPE";
  ASSERT_TRUE(m.io->send("c\xff" "d"));
  EXPECT_EQ(server.read_until("d"), "c\xff\xff" "d");
}

TEST(ModemBook, EntriesNameAnAddressOrAProgram) {
  struct Case {
    const char* text;
    // Numbers are kept as bare digits, so 555-1212 becomes 5551212 and matches however it is
    // dialled.
    std::vector<std::pair<std::string, std::string>> book;
    bool fault;
  } cases[] = {
      {"1=127.0.0.1:23,2=exec:cat", {{"1", "127.0.0.1:23"}, {"2", "exec:cat"}}, false},
      {"555-1212=exec:sh -c 'a,b' \"c,d\" e\\,f,3=h:1",
       {{"5551212", "exec:sh -c 'a,b' \"c,d\" e\\,f"}, {"3", "h:1"}}, false},
      {"4=exec:,5=h:2", {{"5", "h:2"}}, true},
      {"6=exec:'open", {}, true},
      {"7=host", {}, true},
      // a quote left open takes the commas after it: refused, not read as
      // one entry that would read back as several
      {"8=exec:a \"b,9=exec:c", {}, true},
      // quotes in a number are no quoting: its entry ends at the next comma
      {"1'=exec:a,2=exec:b", {{"1", "exec:a"}, {"2", "exec:b"}}, false},
  };
  for (const Case& c : cases) {
    std::string fault;
    // A faulty entry is left out and reported, but good ones after it are kept: "4=exec:,5=h:2"
    // gives the entry for 5 as well as a fault.
    EXPECT_EQ(pc::parse_modem_book(c.text, &fault), c.book) << c.text;
    EXPECT_EQ(!fault.empty(), c.fault) << c.text << ": " << fault;
  }
}

// A far end that sends more than the modem buffers and hangs up: every byte
// reaches the UART, the carrier holds until the last one is taken, and NO
// CARRIER follows it whole. Also with the program away (RTS off) while the
// call ends.
TEST(Modem, ALongCallThatHangsUpDeliversEveryByteThenNoCarrier) {
  for (bool away : {false, true}) {
    SCOPED_TRACE(away ? "RTS off while the call ends" : "read as it comes");
    TcpListener server;
    ModemPort m;
    m.io->out(Uart::kLcr, 0x83);  // 115200 baud: the call takes a second, not twelve
    m.io->out(Uart::kRbr, 1);
    // With bit 7 of LCR still set this is the divisor's high byte, not the interrupt enables; it
    // has to be written before the next line clears that bit.
    m.io->out(Uart::kIer, 0);
    m.io->out(Uart::kLcr, 0x03);
    std::string dial = "ATD127.0.0.1:" + std::to_string(server.port()) + "\r";
    EXPECT_EQ(m.say(dial, "CONNECT 115200\r\n"), dial + "\r\nCONNECT 115200\r\n");
    ASSERT_TRUE(server.accept());
    std::string data(8000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = char('a' + i % 26);
    data += "\r\nthe end";
    // Turned off before the far end sends, so the data is still waiting when the connection ends.
    if (away) m.io->out(Uart::kMcr, 0x01);
    server.write(data);
    // Ends the call right behind the data, long before the UART can have taken 8009 bytes: at
    // 115200 baud and 10 bits each they need about 0.7 seconds.
    server.reset();
    if (away) {
      std::this_thread::sleep_for(300ms);
      EXPECT_TRUE(m.dcd()) << "the carrier drops before the call's bytes are taken";
      m.io->out(Uart::kMcr, 0x03);
    }
    std::string got = m.io->read_until("NO CARRIER\r\n", 20s);
    // 14 is the length of "\r\nNO CARRIER\r\n", 10 characters and two line ends, so 8009 + 14 =
    // 8023 bytes are expected.
    EXPECT_EQ(got.size(), data.size() + 14);
    EXPECT_TRUE(got == data + "\r\nNO CARRIER\r\n") << got.substr(got.size() > 40 ? got.size() - 40 : 0);
    EXPECT_TRUE(eventually([&] { return !m.dcd(); }));
    // The modem must be back in command state and ready for the next command after such a call.
    EXPECT_EQ(m.say("AT\r", "OK\r\n"), "AT\r\r\nOK\r\n");
  }
}

}  // namespace
