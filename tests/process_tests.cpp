// SPDX-License-Identifier: ISC
// The tools as a user meets them: usage, the open cycle, the pin-level tools,
// set-up failure, signals mid-wait and several programs at once.
#include "harness.h"

#include <sched.h>
#include <sys/resource.h>

namespace {

using namespace harness;

class Tools : public ProcessTest {};

// Usage.

struct UsageCase {
  const char *program;
  std::vector<std::string> args;
  const char *out;
};

const char KELVARO_USAGE[] =
    "Velmarch version 0.0.1\nError 0010\nNot enough parameter\n";
const char PINLEVEL_USAGE[] =
    "Error 0010\nNot enough parameter\nthere should be at least 1 parameters\n";

TEST_F(Tools, TooFewParametersPrintUsageAndTouchNoPin) {
  const UsageCase cases[] = {
      {"kelvaro", {}, KELVARO_USAGE},         {"kelvaro", {"4"}, KELVARO_USAGE},
      {"kelvaro", {"4", "5"}, KELVARO_USAGE}, {"pinlow", {}, PINLEVEL_USAGE},
      {"pinhigh", {}, PINLEVEL_USAGE},
  };
  for (const UsageCase &c : cases) {
    SCOPED_TRACE(std::string(c.program) + " with " +
                 std::to_string(c.args.size()) + " parameters");
    Result result = run(c.program, c.args);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 1);
    EXPECT_FALSE(exists(trace)) << "a GPIO call was made";
    EXPECT_FALSE(exists(state)) << "the board was opened";
  }
}

// The open cycle.

struct CycleCase {
  const char *name;
  std::vector<std::string> args;
  const char *input; // SIMBOARD_INPUT
  std::string trace;
  const char *board;
};

TEST_F(Tools, OpenCycleCallsAndPins) {
  const CycleCase cases[] = {
      {"sense HIGH from the start takes ten reads",
       {"4", "5", "6"},
       "6=1",
       cycle("4", "5", "6", "digitalRead 6 HIGH x10\n"),
       "4 OUTPUT HIGH\n5 OUTPUT HIGH\n6 INPUT LOW\n"},
      {"a LOW in the run starts it again",
       {"4", "5", "6"},
       "6=1*9,0,1",
       cycle("4", "5", "6",
             "digitalRead 6 HIGH x9\ndigitalRead 6 LOW x1\n"
             "digitalRead 6 HIGH x10\n"),
       "4 OUTPUT HIGH\n5 OUTPUT HIGH\n6 INPUT LOW\n"},
      {"any non-zero value counts as HIGH",
       {"4", "5", "6"},
       "6=7*3,-1",
       cycle("4", "5", "6", "digitalRead 6 7 x3\ndigitalRead 6 -1 x7\n"),
       "4 OUTPUT HIGH\n5 OUTPUT HIGH\n6 INPUT LOW\n"},
      {"a sense line that stays LOW spends the budget",
       {"4", "5", "6"},
       "",
       cycle("4", "5", "6", "digitalRead 6 LOW x20000001\n"),
       "4 OUTPUT HIGH\n5 OUTPUT HIGH\n6 INPUT LOW\n"},
      {"the run ends on read 20000000, inside the budget",
       {"4", "5", "6"},
       "6=0*19999990,1",
       cycle("4", "5", "6",
             "digitalRead 6 LOW x19999990\ndigitalRead 6 HIGH x10\n"),
       "4 OUTPUT HIGH\n5 OUTPUT HIGH\n6 INPUT LOW\n"},
      {"the run and the budget end on the same read",
       {"4", "5", "6"},
       "6=0*19999991,1",
       cycle("4", "5", "6",
             "digitalRead 6 LOW x19999991\ndigitalRead 6 HIGH x10\n"),
       "4 OUTPUT HIGH\n5 OUTPUT HIGH\n6 INPUT LOW\n"},
      {"the budget ends a run one read short",
       {"4", "5", "6"},
       "6=0*19999992,1",
       cycle("4", "5", "6",
             "digitalRead 6 LOW x19999992\ndigitalRead 6 HIGH x9\n"),
       "4 OUTPUT HIGH\n5 OUTPUT HIGH\n6 INPUT LOW\n"},
      {"parameters after the third are ignored",
       {"4", "5", "6", "7", "8"},
       "6=1",
       cycle("4", "5", "6", "digitalRead 6 HIGH x10\n"),
       "4 OUTPUT HIGH\n5 OUTPUT HIGH\n6 INPUT LOW\n"},
      {"parameters are read as atoi reads them",
       {" 4", "+5xyz", "abc"},
       "0=1",
       cycle("4", "5", "0", "digitalRead 0 HIGH x10\n"),
       "0 INPUT LOW\n4 OUTPUT HIGH\n5 OUTPUT HIGH\n"},
      {"a pin beyond int saturates and is an unknown pin",
       {"4294967301", "-4294967301", "6"},
       "6=1",
       cycle("2147483647", "-2147483648", "6", "digitalRead 6 HIGH x10\n"),
       "6 INPUT LOW\n"},
      {"an unknown sense pin reads LOW",
       {"4", "5", "64"},
       "",
       cycle("4", "5", "64", "digitalRead 64 LOW x20000001\n"),
       "4 OUTPUT HIGH\n5 OUTPUT HIGH\n"},
      {"latch and pulse on one pin",
       {"4", "4", "6"},
       "6=1",
       cycle("4", "4", "6", "digitalRead 6 HIGH x10\n"),
       "4 OUTPUT HIGH\n6 INPUT LOW\n"},
      // As kelvaro(1) tells under CAVEATS: the pulse pin is made an input
      // before it is written, and is left one, driven by no one.
      {"sense on the pulse line reads the LOW written, and stays an input",
       {"4", "5", "5"},
       "",
       cycle("4", "5", "5", "digitalRead 5 LOW x20000001\n"),
       "4 OUTPUT HIGH\n5 INPUT HIGH\n"},
      {"sense on the latch line reads the HIGH written",
       {"4", "5", "4"},
       "",
       cycle("4", "5", "4", "digitalRead 4 HIGH x10\n"),
       "4 INPUT HIGH\n5 OUTPUT HIGH\n"},
  };
  for (const CycleCase &c : cases) {
    SCOPED_TRACE(c.name);
    unlink(state.c_str());
    unlink(trace.c_str());
    Result result = run("kelvaro", c.args, {{"SIMBOARD_INPUT", c.input}});
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(traced(), c.trace);
    EXPECT_EQ(levels(), c.board);
  }
}

// The pin-level tools.

struct PinCase {
  const char *program;
  std::vector<std::string> args;
  const char *pin;   // as traced
  const char *level; // as traced
  const char *board;
};

TEST_F(Tools, PinToolsSetOnePin) {
  const PinCase cases[] = {
      {"pinlow", {"5"}, "5", "LOW", "5 OUTPUT LOW\n"},
      {"pinhigh", {"5"}, "5", "HIGH", "5 OUTPUT HIGH\n"},
      {"pinhigh", {"5", "6"}, "5", "HIGH", "5 OUTPUT HIGH\n"},
      {"pinhigh", {"  \t7"}, "7", "HIGH", "7 OUTPUT HIGH\n"},
      {"pinhigh", {"+7"}, "7", "HIGH", "7 OUTPUT HIGH\n"},
      {"pinhigh", {"-0012"}, "-12", "HIGH", ""},
      {"pinhigh", {"7 8"}, "7", "HIGH", "7 OUTPUT HIGH\n"},
      {"pinhigh", {"31"}, "31", "HIGH", "31 OUTPUT HIGH\n"},
      {"pinhigh", {"64"}, "64", "HIGH", ""},
      {"pinlow", {"12abc"}, "12", "LOW", "12 OUTPUT LOW\n"},
      {"pinlow", {"abc"}, "0", "LOW", "0 OUTPUT LOW\n"},
      {"pinlow", {""}, "0", "LOW", "0 OUTPUT LOW\n"},
      {"pinlow", {"- 5"}, "0", "LOW", "0 OUTPUT LOW\n"},
      {"pinhigh", {"2147483647"}, "2147483647", "HIGH", ""},
      {"pinhigh", {"2147483648"}, "2147483647", "HIGH", ""},
      {"pinhigh", {"4294967301"}, "2147483647", "HIGH", ""},
      {"pinhigh", {"99999999999999999999999"}, "2147483647", "HIGH", ""},
      {"pinhigh", {"-2147483648"}, "-2147483648", "HIGH", ""},
      {"pinhigh", {"-4294967301"}, "-2147483648", "HIGH", ""},
  };
  for (const PinCase &c : cases) {
    SCOPED_TRACE(std::string(c.program) + " '" + c.args[0] + "'");
    unlink(state.c_str());
    unlink(trace.c_str());
    Result result = run(c.program, c.args);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(traced(), std::string(SETUP) + "pinMode " + c.pin +
                            " OUTPUT\ndigitalWrite " + c.pin + " " + c.level +
                            "\n");
    EXPECT_EQ(levels(), c.board);
  }
}

// The pin-level tools leave signals as they find them: a signal held back
// and pending at start is still held when they end.
TEST_F(Tools, PinToolsLeaveAHeldSignalHeld) {
  const std::pair<const char *, const char *> cases[] = {
      {"pinlow", "5 OUTPUT LOW\n"}, {"pinhigh", "5 OUTPUT HIGH\n"}};
  for (const auto &[program, board] : cases) {
    SCOPED_TRACE(program);
    Result result = run(program, {"5"}, {}, [] {
      sigset_t held;
      sigemptyset(&held);
      sigaddset(&held, SIGTERM);
      sigprocmask(SIG_BLOCK, &held, nullptr);
      raise(SIGTERM);
    });
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(levels(), board);
  }
}

TEST_F(Tools, PinHighOnAHighPinSetsItAgain) {
  run("pinhigh", {"5"});
  Result again = run("pinhigh", {"5"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(traced(), std::string(SETUP) +
                          "pinMode 5 OUTPUT\ndigitalWrite 5 HIGH\n" + SETUP +
                          "pinMode 5 OUTPUT\ndigitalWrite 5 HIGH\n");
  EXPECT_EQ(levels(), "5 OUTPUT HIGH\n");
}

// Pins outlive the process.

TEST_F(Tools, NextProgramSeesThePinsLeft) {
  run("kelvaro", {"4", "5", "6"}, {{"SIMBOARD_INPUT", "6=1"}});
  EXPECT_EQ(levels(), "4 OUTPUT HIGH\n5 OUTPUT HIGH\n6 INPUT LOW\n");
  run("pinlow", {"5"});
  EXPECT_EQ(levels(), "4 OUTPUT HIGH\n5 OUTPUT LOW\n6 INPUT LOW\n");

  EXPECT_EQ(simboard({"set", "6", "1"}).status, 0);
  unlink(trace.c_str());
  Result result = run("kelvaro", {"4", "5", "6"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(traced(), cycle("4", "5", "6", "digitalRead 6 HIGH x10\n"));
  EXPECT_EQ(levels(), "4 OUTPUT HIGH\n5 OUTPUT HIGH\n6 INPUT HIGH\n");
}

TEST_F(Tools, SenseChangedByAnotherProcessEndsTheWait) {
  Started cycle = startwaiting();
  EXPECT_EQ(simboard({"set", "6", "1"}).status, 0);
  Result result = finish(cycle);
  EXPECT_EQ(result.status, 1);
  std::string reads = traced();
  EXPECT_NE(reads.find("\ndigitalRead 6 HIGH x10\ndigitalWrite 5 HIGH\n"),
            std::string::npos)
      << reads;
  EXPECT_EQ(levels(), "4 OUTPUT HIGH\n5 OUTPUT HIGH\n6 INPUT HIGH\n");
}

// Failed set-up.

struct ProgramCase {
  const char *program;
  std::vector<std::string> args;
};

// A failed set-up opens no file of the board's, so no trace shows.
TEST_F(Tools, FailedSetUpMakesNoPinCall) {
  const ProgramCase cases[] = {
      {"kelvaro", {"4", "5", "6"}},
      {"pinlow", {"5"}},
      {"pinhigh", {"5"}},
  };
  for (const ProgramCase &c : cases) {
    SCOPED_TRACE(c.program);
    Result result = run(c.program, c.args, {{"SIMBOARD_SETUP", "fail"}});
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, std::string(c.program) + ": GPIO set-up failed\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_FALSE(exists(trace));
    EXPECT_FALSE(exists(state));
  }
}

// Signals mid-wait.

// The command that runs kelvaro, emulator and all, for a shell to start.
std::vector<std::string> kelvarocommand() {
  std::vector<std::string> command = words(getenv("KELVARO_EMULATOR"));
  const char *bin = getenv("KELVARO_BIN_DIR");
  command.push_back(std::string(bin != nullptr ? bin : ".") + "/kelvaro");
  return command;
}

// No core file is left behind by a signal that dumps one.
void nocore() {
  const struct rlimit none = {0, 0};
  setrlimit(RLIMIT_CORE, &none);
}

// The trace of a cycle whose wait was cut off ends with the pulse line HIGH,
// after at least one read and before the budget was spent.
void expectcutoff(const std::string &calls) {
  const std::string last = "\ndigitalWrite 5 HIGH\n";
  EXPECT_EQ(calls.substr(calls.size() - std::min(calls.size(), last.size())),
            last)
      << calls;
  EXPECT_EQ(calls.find(SETUP), calls.rfind(SETUP)) << "a second cycle ran";
  EXPECT_GE(readcount(calls), 1u);
  EXPECT_LT(readcount(calls), 20000001u);
}

// stderr without the emulator's own report of a signal that dumps core.
std::string programerr(const std::string &err) {
  const std::string report = "qemu: uncaught target signal ";
  if (emulated() && err.rfind(report, 0) == 0 &&
      err.find('\n') == err.size() - 1)
    return "";
  return err;
}

// A usage report or a set-up message that cannot be written ends the
// program as it ends any writer: by SIGPIPE on a pipe no one reads, by
// SIGXFSZ on a file at the size limit; with SIGPIPE ignored, exit 1.
TEST_F(Tools, MessageThatCannotBeWrittenEndsTheProgramAsAnyWriter) {
  struct MessageCase {
    const char *program;
    std::vector<std::string> args;
    int fd; // where the message goes
  };
  const MessageCase messages[] = {
      {"kelvaro", {}, STDOUT_FILENO},
      {"pinlow", {}, STDOUT_FILENO},
      {"pinhigh", {}, STDOUT_FILENO},
      {"kelvaro", {"4", "5", "6"}, STDERR_FILENO},
      {"pinlow", {"5"}, STDERR_FILENO},
      {"pinhigh", {"5"}, STDERR_FILENO},
  };
  struct EndCase {
    const char *name;
    int signal;
    bool ignored;
  };
  const EndCase ends[] = {
      {"a pipe no one reads", SIGPIPE, false},
      {"a file at the size limit", SIGXFSZ, false},
      {"a pipe no one reads, SIGPIPE ignored", SIGPIPE, true},
  };
  for (const MessageCase &m : messages)
    for (const EndCase &e : ends) {
      SCOPED_TRACE(std::string(m.program) + " " +
                   (m.fd == STDOUT_FILENO ? "usage" : "set-up") + ", " +
                   e.name);
      int fd = m.fd;
      Result result =
          run(m.program, m.args, {{"SIMBOARD_SETUP", "fail"}}, [fd, e] {
            nocore();
            signal(SIGPIPE, e.ignored ? SIG_IGN : SIG_DFL);
            signal(SIGXFSZ, SIG_DFL);
            if (e.signal == SIGXFSZ) {
              // The harness's output files are empty, so at a limit of 0.
              const struct rlimit none = {0, 0};
              setrlimit(RLIMIT_FSIZE, &none);
              return;
            }
            int pipeEnds[2];
            if (pipe(pipeEnds) != 0 || dup2(pipeEnds[1], fd) < 0)
              _exit(126);
            close(pipeEnds[0]);
            close(pipeEnds[1]);
          });
      EXPECT_EQ(result.signal, e.ignored ? 0 : e.signal);
      EXPECT_EQ(result.status, e.ignored ? 1 : -1);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(programerr(result.err), "");
      EXPECT_FALSE(exists(trace));
      EXPECT_FALSE(exists(state));
    }
}

const char WAITING[] = "4 OUTPUT HIGH\n5 OUTPUT LOW\n6 INPUT LOW\n";
const char ENDED[] = "4 OUTPUT HIGH\n5 OUTPUT HIGH\n6 INPUT LOW\n";

// Every catchable signal that would end the process ends the wait; once the
// pulse line is HIGH the process dies of that same signal.
TEST_F(Tools, EndingSignalMidWaitSetsThePulseHighThenEndsTheProcess) {
  std::vector<int> signals = {
      SIGHUP,  SIGINT,    SIGQUIT, SIGPIPE,   SIGALRM,
      SIGTERM, SIGUSR1,   SIGUSR2, SIGXCPU,   SIGXFSZ,
      SIGIO,   SIGVTALRM, SIGPROF, SIGSTKFLT, SIGPWR,
  };
  // From 32: the C library keeps 32 and 33 for its threads and leaves them
  // out of its signal calls, so kelvaro holds them through the kernel's. The
  // emulator keeps those and the first two real-time signals for itself, and
  // remaps the guest's.
  for (int signal = emulated() ? SIGRTMIN + 2 : 32; signal <= SIGRTMAX;
       ++signal)
    signals.push_back(signal);
  for (int signal : signals) {
    SCOPED_TRACE(strsignal(signal));
    unlink(trace.c_str());
    Started cycle = startwaiting({}, nocore);
    EXPECT_EQ(levels(), WAITING);
    kill(cycle.pid, signal);
    Result result = finish(cycle, 60);
    EXPECT_EQ(result.signal, signal);
    EXPECT_EQ(result.status, -1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(programerr(result.err), "");
    expectcutoff(traced());
    EXPECT_EQ(levels(), ENDED);
  }
}

// kelvaro looks for a pending signal every 2048 reads: at 1 ms a read, a
// signal sent early in the wait ends it on read 2048.
TEST_F(Tools, SignalEndsTheWaitAtTheNextLookForIt) {
  Started cycle = start("kelvaro", {"4", "5", "6"},
                        with({{"SIMBOARD_READ_NS", "1000000"}}));
  ASSERT_TRUE(awaittext("digitalWrite 5 LOW\n"));
  kill(cycle.pid, SIGTERM);
  Result result = finish(cycle, 60);
  EXPECT_EQ(result.signal, SIGTERM);
  EXPECT_EQ(readcount(traced()), 2048u) << traced();
  EXPECT_EQ(levels(), ENDED);
}

// Waits until a process stops or ends; its status then, or -1.
int awaitstop(pid_t pid) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    int status;
    if (waitpid(pid, &status, WNOHANG | WUNTRACED) == pid)
      return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return -1;
}

// Uses CPU time until the process has run for seconds of it.
void spendcpu(double seconds) {
  for (;;) {
    struct timespec used;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
    if (inseconds(used) >= seconds)
      return;
  }
}

long long nanoseconds(clockid_t clock) {
  struct timespec t;
  clock_gettime(clock, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

// Work that wakes briefly at each clock tick: the kernel charges a whole
// tick to whoever runs at it, so the CPU time charged, which the CPU-time
// limit counts, runs ahead of the time the process ran. This sleeps until
// just before each tick and spins across it, until it is a second ahead
// (about 250 ticks at 250 Hz), or has been charged 1.5 s. Woken too late,
// it wakes earlier the next time. It runs as a real-time process where it
// may, so that a busy machine runs it at once when it wakes, and writes to
// report how far ahead it got, in nanoseconds.
void chargeticks(const std::string &report) {
  struct sched_param first = {sched_get_priority_min(SCHED_FIFO)};
  bool realtime = sched_setscheduler(0, SCHED_FIFO, &first) == 0;
  const clockid_t charged = profclock(0);
  auto nexttick = [charged](long long patience) {
    long long before = nanoseconds(charged);
    long long start = nanoseconds(CLOCK_MONOTONIC);
    while (nanoseconds(charged) == before &&
           nanoseconds(CLOCK_MONOTONIC) - start < patience) {
    }
    return nanoseconds(CLOCK_MONOTONIC);
  };
  nexttick(100000000);
  long long tick = nexttick(100000000);
  long long period = nexttick(100000000) - tick;
  long long lead = period / 12;
  long long ahead = 0;
  for (int ticks = 0; ticks < 2000; ++ticks) {
    ahead = nanoseconds(charged) - nanoseconds(CLOCK_PROCESS_CPUTIME_ID);
    if (ahead >= 1000000000 || nanoseconds(charged) >= 1500000000)
      break;
    long long wake = tick + period - lead;
    struct timespec until = {(time_t)(wake / 1000000000),
                             (long)(wake % 1000000000)};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
    if (nanoseconds(CLOCK_MONOTONIC) > tick + period)
      lead = std::min(2 * lead, period / 2);
    tick = nexttick(2 * period);
  }
  struct sched_param normal = {0};
  if (realtime)
    sched_setscheduler(0, SCHED_OTHER, &normal);
  writefile(report, std::to_string(ahead));
}

// How a caller leaves SIGXCPU to kelvaro: PENDING is held, with one
// raised already.
enum class Xcpu { DEFAULT, IGNORED, HELD, PENDING };

const char *xcpuname(Xcpu how) {
  return how == Xcpu::DEFAULT   ? "SIGXCPU default"
         : how == Xcpu::IGNORED ? "SIGXCPU ignored"
         : how == Xcpu::HELD    ? "SIGXCPU held"
                                : "SIGXCPU held and pending";
}

void keepxcpu(Xcpu how) {
  if (how == Xcpu::IGNORED)
    signal(SIGXCPU, SIG_IGN);
  if (how == Xcpu::HELD || how == Xcpu::PENDING) {
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGXCPU);
    sigprocmask(SIG_BLOCK, &held, nullptr);
  }
  if (how == Xcpu::PENDING)
    raise(SIGXCPU);
}

// A cycle that a CPU-time limit cut off: the pulse line HIGH, and death by
// SIGXCPU, or exit 1 where the caller ignored or held it. It ends at the
// soft limit, whose SIGXCPU is seen held too, or 0.1 s short of a hard one
// that sends none first or whose SIGXCPU cannot be told from one pending
// already, and before the hard limit's SIGKILL: all counted
// in the CPU time charged, on the clock the kernel's limit counts, which
// the time the process ran can fall far behind.
void expectlimitended(const Result &result, const std::string &calls,
                      rlim_t soft, rlim_t hard, Xcpu how) {
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(programerr(result.err), "");
  if (how == Xcpu::DEFAULT) {
    EXPECT_EQ(result.signal, SIGXCPU) << "status " << result.status;
    EXPECT_EQ(result.status, -1);
  } else {
    EXPECT_EQ(result.signal, 0) << "status " << result.status;
    EXPECT_EQ(result.status, 1);
  }
  expectcutoff(calls);
  // The charged time is read in whole nanoseconds.
  double earliest =
      soft < hard && how != Xcpu::PENDING ? (double)soft : (double)hard - 0.1;
  EXPECT_GE(result.chargedSeconds, earliest - 1e-9);
  EXPECT_LT(result.chargedSeconds, (double)hard);
}

// Under any CPU-time limit the cycle ends with the pulse line HIGH and the
// process dies of SIGXCPU, as a CPU limit ends a process. Linux sends no
// SIGXCPU when the soft limit equals the hard one, only SIGKILL at the
// limit: kelvaro's own timer sends it before then. A cycle that ends within
// the limit ends as it would without one.
TEST_F(Tools, CpuTimeLimitEndsTheCycleWithThePulseHighBySigxcpu) {
  struct LimitCase {
    const char *name;
    rlim_t soft;
    rlim_t hard;
    double spentBefore; // CPU seconds the process used before exec
    const char *input;  // SIMBOARD_INPUT
  };
  const LimitCase cases[] = {
      {"soft = hard = 1 s, as ulimit -t 1 sets it", 1, 1, 0, ""},
      {"soft = hard = 2 s, as LimitCPU=2 sets it", 2, 2, 0, ""},
      {"soft 1 s below hard 2 s", 1, 2, 0, ""},
      {"soft = hard = 2 s, 1 s of it used before exec", 2, 2, 1, ""},
      {"soft = hard = 1 s, a cycle that ends within it", 1, 1, 0, "6=1"},
  };
  for (const LimitCase &c : cases) {
    SCOPED_TRACE(c.name);
    unlink(state.c_str());
    unlink(trace.c_str());
    // The budget, 20 s at 1 us a read, outlasts every limit.
    Result result =
        run("kelvaro", {"4", "5", "6"},
            {{"SIMBOARD_READ_NS", "1000"}, {"SIMBOARD_INPUT", c.input}}, [&c] {
              nocore();
              const struct rlimit limit = {c.soft, c.hard};
              setrlimit(RLIMIT_CPU, &limit);
              spendcpu(c.spentBefore);
            });
    if (*c.input != '\0') {
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(programerr(result.err), "");
      EXPECT_EQ(result.signal, 0);
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(traced(), cycle("4", "5", "6", "digitalRead 6 HIGH x10\n"));
    } else {
      expectlimitended(result, traced(), c.soft, c.hard, Xcpu::DEFAULT);
    }
    EXPECT_EQ(levels(), ENDED);
  }
}

// A SIGXCPU ignored or held back at start stays so, as any signal does: no
// SIGXCPU can end the process, and the kernel's SIGKILL at the hard limit
// would leave the pulse line LOW. kelvaro's own timer then ends the wait,
// the pulse line HIGH, before the hard limit, whatever the soft one; the
// process exits 1, and a SIGXCPU the caller held stays pending for it. One
// pending already at start could not be told from the timer's: the wait
// then reads the clock itself.
TEST_F(Tools, CpuTimeLimitWithSigxcpuIgnoredOrHeldStillEndsTheCycle) {
  struct KeptCase {
    rlim_t soft;
    rlim_t hard;
    Xcpu how;
  };
  const KeptCase cases[] = {
      {1, 1, Xcpu::IGNORED}, {1, 1, Xcpu::HELD},    {1, 2, Xcpu::IGNORED},
      {1, 2, Xcpu::HELD},    {1, 1, Xcpu::PENDING}, {1, 2, Xcpu::PENDING},
  };
  for (const KeptCase &c : cases) {
    SCOPED_TRACE(std::string(xcpuname(c.how)) + ", soft " +
                 std::to_string(c.soft) + " s, hard " + std::to_string(c.hard) +
                 " s");
    unlink(state.c_str());
    unlink(trace.c_str());
    Result result =
        run("kelvaro", {"4", "5", "6"}, {{"SIMBOARD_READ_NS", "1000"}}, [&c] {
          nocore();
          const struct rlimit limit = {c.soft, c.hard};
          setrlimit(RLIMIT_CPU, &limit);
          keepxcpu(c.how);
        });
    expectlimitended(result, traced(), c.soft, c.hard, c.how);
    EXPECT_EQ(levels(), ENDED);
  }
}

// Work before exec that woke briefly at each tick was charged a second more
// CPU time than it ran, and the limit counts what was charged. The cycle
// still ends as under any limit, the pulse line HIGH, by every shape of
// limit and whatever the caller made of SIGXCPU.
TEST_F(Tools, CpuTimeLimitCountsTheTicksChargedNotTheTimeRun) {
  struct ChargedCase {
    rlim_t soft;
    rlim_t hard;
    Xcpu how;
  };
  const ChargedCase cases[] = {
      {2, 2, Xcpu::DEFAULT}, {2, 2, Xcpu::IGNORED}, {2, 2, Xcpu::HELD},
      {2, 3, Xcpu::DEFAULT}, {2, 3, Xcpu::IGNORED}, {2, 3, Xcpu::HELD},
      {2, 2, Xcpu::PENDING}, {2, 3, Xcpu::PENDING},
  };
  for (const ChargedCase &c : cases) {
    SCOPED_TRACE(std::string(xcpuname(c.how)) + ", soft " +
                 std::to_string(c.soft) + " s, hard " + std::to_string(c.hard) +
                 " s");
    unlink(state.c_str());
    unlink(trace.c_str());
    const std::string report = dir + "/ahead";
    unlink(report.c_str());
    Result result = run("kelvaro", {"4", "5", "6"},
                        {{"SIMBOARD_READ_NS", "1000"}}, [&c, &report] {
                          nocore();
                          const struct rlimit limit = {c.soft, c.hard};
                          setrlimit(RLIMIT_CPU, &limit);
                          keepxcpu(c.how);
                          chargeticks(report);
                        });
    // Ahead at exec by more than the guard's margin, with room: a guard
    // timed on the time run would then come after the kernel's SIGKILL.
    // Once kelvaro runs, a busy machine may charge it less than it runs.
    const std::string reported = readfile(report);
    char *end = nullptr;
    long long ahead = strtoll(reported.c_str(), &end, 10);
    EXPECT_TRUE(!reported.empty() && *end == '\0') << "reported: " << reported;
    EXPECT_GE(ahead, 500000000LL)
        << "the CPU time charged before exec ran ahead of the time run by "
           "too little to show anything";
    expectlimitended(result, traced(), c.soft, c.hard, c.how);
    EXPECT_EQ(levels(), ENDED);
  }
}

// The trace of a cycle a signal ended before it opened: set-up, the modes,
// the latch, and the pulse line HIGH, never LOW.
std::string unopened() {
  return std::string(SETUP) +
         "pinMode 4 OUTPUT\npinMode 5 OUTPUT\npinMode 6 INPUT\n"
         "digitalWrite 4 HIGH\ndigitalWrite 5 HIGH\n";
}

// A signal that arrives during set-up is held: the cycle then never drives
// the pulse line LOW, writes it HIGH as after any cycle, and the process
// takes the signal's effect. The test library raises it inside
// wiringPiSetup, loaded before the board's library.
TEST_F(Tools, SignalDuringSetUpNeverOpensThePulseLine) {
  const char *library = getenv("KELVARO_RAISING_SETUP");
  ASSERT_NE(library, nullptr) << "KELVARO_RAISING_SETUP names no library";
  ASSERT_TRUE(exists(library)) << library;
  // Under qemu-user the guest's loader is told, not the emulator's own.
  Env preload = {
      emulated() ? Setting{"QEMU_SET_ENV", std::string("LD_PRELOAD=") + library}
                 : Setting{"LD_PRELOAD", library}};
  // The sanitizer's runtime need not come first: the test library has none
  // of the programs' allocations.
  const char *sanitized = getenv("KELVARO_SANITIZED");
  if (sanitized != nullptr && strcmp(sanitized, "1") == 0) {
    const char *options = getenv("ASAN_OPTIONS");
    preload.push_back({"ASAN_OPTIONS", std::string(options ? options : "") +
                                           ":verify_asan_link_order=0"});
  }
  for (int signal : {SIGTERM, SIGHUP, SIGXCPU, SIGTSTP}) {
    SCOPED_TRACE(strsignal(signal));
    unlink(state.c_str());
    unlink(trace.c_str());
    Env settings = preload;
    settings.push_back({"RAISINGSETUP_SIGNAL", std::to_string(signal)});
    // A stop signal stops a process only in a group that is not orphaned.
    Started cycle = start("kelvaro", {"4", "5", "6"}, with(settings), [] {
      nocore();
      setpgid(0, 0);
    });
    if (signal == SIGTSTP) {
      int status = awaitstop(cycle.pid);
      if (status == -1 || !WIFSTOPPED(status)) {
        kill(cycle.pid, SIGKILL);
        ADD_FAILURE() << "the cycle did not stop: status " << status;
        finish(cycle);
        continue;
      }
      EXPECT_EQ(traced(), unopened());
      kill(cycle.pid, SIGCONT);
    }
    Result result = finish(cycle, 60);
    if (signal == SIGTSTP) {
      EXPECT_EQ(result.signal, 0);
      EXPECT_EQ(result.status, 1);
    } else {
      EXPECT_EQ(result.signal, signal);
      EXPECT_EQ(result.status, -1);
    }
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(programerr(result.err), "");
    std::string calls = traced();
    EXPECT_EQ(calls.find("digitalWrite 5 LOW"), std::string::npos) << calls;
    EXPECT_EQ(calls, unopened());
    EXPECT_EQ(levels(), "4 OUTPUT HIGH\n5 OUTPUT HIGH\n6 INPUT LOW\n");
  }
}

// A stop signal stops the process once the pulse line is HIGH; continued,
// the cycle is over.
TEST_F(Tools, StopSignalMidWaitStopsWithThePulseHighAndEndsOnContinue) {
  for (int signal : {SIGTSTP, SIGTTIN, SIGTTOU}) {
    SCOPED_TRACE(strsignal(signal));
    unlink(trace.c_str());
    // In a process group of its own, whose parent is in the session: a
    // group with none is orphaned, and the kernel drops its stop signals.
    Started cycle = startwaiting({}, [] { setpgid(0, 0); });
    kill(cycle.pid, signal);
    int status = awaitstop(cycle.pid);
    if (status == -1 || !WIFSTOPPED(status)) {
      kill(cycle.pid, SIGKILL);
      FAIL() << "the cycle did not stop: status " << status;
    }
    EXPECT_EQ(WSTOPSIG(status), signal);
    EXPECT_EQ(levels(), ENDED);
    std::string stopped = traced();
    expectcutoff(stopped);

    kill(cycle.pid, SIGCONT);
    Result result = finish(cycle, 60);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(traced(), stopped) << "the cycle went on after SIGCONT";
    EXPECT_EQ(levels(), ENDED);
  }
}

// Ctrl-C in a script that runs cycles in a loop ends the script: the cycle
// dies of SIGINT, so the shell stops too (its caller sees 130), and no
// second cycle opens the turnstile again.
TEST_F(Tools, CtrlCStopsALoopOfCycles) {
  std::vector<std::string> args = {
      "-c", "for cycle in 1 2 3; do \"$@\" 4 5 6; done", "loop"};
  for (const std::string &word : kelvarocommand())
    args.push_back(word);
  Started script = start(
      "/bin/bash", args, with({{"SIMBOARD_READ_NS", "1000"}}),
      [] { setpgid(0, 0); }, false);
  ASSERT_TRUE(awaittext("digitalWrite 5 LOW\n"));
  kill(-script.pid, SIGINT);
  Result result = finish(script, 60);
  kill(-script.pid, SIGKILL);
  EXPECT_EQ(result.signal, SIGINT);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  expectcutoff(traced());
  EXPECT_EQ(levels(), ENDED);
}

// timeout ends the cycle with SIGTERM and, as it does for any command that
// dies of its signal, reports 124; asked to pass the status on, 128 + 15.
TEST_F(Tools, TimeoutEndsTheCycleWithThePulseHigh) {
  struct TimeoutCase {
    std::vector<std::string> options;
    int status;
  };
  const TimeoutCase cases[] = {
      {{"-s", "TERM", "0.5"}, 124},
      {{"--preserve-status", "-s", "TERM", "0.5"}, 128 + SIGTERM},
  };
  for (const TimeoutCase &c : cases) {
    SCOPED_TRACE(c.options[0]);
    unlink(trace.c_str());
    std::vector<std::string> args = c.options;
    for (const std::string &word : kelvarocommand())
      args.push_back(word);
    args.insert(args.end(), {"4", "5", "6"});
    Result result =
        finish(start("/usr/bin/timeout", args,
                     with({{"SIMBOARD_READ_NS", "1000"}}), {}, false),
               60);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    expectcutoff(traced());
    EXPECT_EQ(levels(), ENDED);
  }
}

// A signal that is ignored or held back when the cycle starts stays so, as
// nohup and background jobs expect: the wait goes on to its end.
TEST_F(Tools, SignalIgnoredOrHeldAtStartDoesNotEndTheWait) {
  struct KeptCase {
    const char *name;
    int signal;
    void (*prepare)();
  };
  const KeptCase cases[] = {
      {"SIGINT ignored", SIGINT, [] { signal(SIGINT, SIG_IGN); }},
      {"SIGTSTP ignored", SIGTSTP, [] { signal(SIGTSTP, SIG_IGN); }},
      {"SIGTERM held", SIGTERM,
       [] {
         sigset_t held;
         sigemptyset(&held);
         sigaddset(&held, SIGTERM);
         sigprocmask(SIG_BLOCK, &held, nullptr);
       }},
  };
  for (const KeptCase &c : cases) {
    SCOPED_TRACE(c.name);
    unlink(trace.c_str());
    EXPECT_EQ(simboard({"reset"}).status, 0);
    Started cycle = startwaiting({}, c.prepare);
    kill(cycle.pid, c.signal);
    // Far longer than the few reads after which a signal ends the wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int status;
    if (waitpid(cycle.pid, &status, WNOHANG | WUNTRACED) != 0) {
      ADD_FAILURE() << "the signal ended or stopped the cycle: " << status;
      kill(cycle.pid, SIGKILL);
      waitpid(cycle.pid, &status, 0);
      continue;
    }
    EXPECT_EQ(levels(), WAITING);
    EXPECT_EQ(simboard({"set", "6", "1"}).status, 0);
    Result result = finish(cycle, 60);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    std::string calls = traced();
    EXPECT_NE(calls.find("\ndigitalRead 6 HIGH x10\ndigitalWrite 5 HIGH\n"),
              std::string::npos)
        << calls;
    EXPECT_EQ(levels(), "4 OUTPUT HIGH\n5 OUTPUT HIGH\n6 INPUT HIGH\n");
  }
}

// After a fault nothing in the process is trusted to drive a pin, and
// SIGKILL cannot be caught: the pulse line stays LOW, until pinhigh.
TEST_F(Tools, FaultOrKillSignalLeavesThePulseLineLow) {
  const int signals[] = {SIGSEGV, SIGBUS,  SIGILL, SIGFPE,
                         SIGABRT, SIGTRAP, SIGSYS, SIGKILL};
  for (int signal : signals) {
    SCOPED_TRACE(strsignal(signal));
    Started cycle = startwaiting({}, nocore);
    kill(cycle.pid, signal);
    Result result = finish(cycle);
    EXPECT_EQ(result.signal, signal);
    EXPECT_EQ(levels(), WAITING);
    EXPECT_EQ(run("pinhigh", {"5"}).status, 1);
    EXPECT_EQ(levels(), ENDED);
    EXPECT_EQ(simboard({"reset"}).status, 0);
    unlink(trace.c_str());
  }
}

// SIGSTOP cannot be caught: the stopped cycle holds the pulse line LOW, and
// on SIGCONT its wait goes on.
TEST_F(Tools, SigstopHoldsThePulseLineLowUntilSigcont) {
  Started cycle = startwaiting();
  kill(cycle.pid, SIGSTOP);
  int status = awaitstop(cycle.pid);
  if (status == -1 || !WIFSTOPPED(status)) {
    kill(cycle.pid, SIGKILL);
    FAIL() << "the cycle did not stop: status " << status;
  }
  EXPECT_EQ(levels(), WAITING);
  kill(cycle.pid, SIGCONT);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(levels(), WAITING);
  EXPECT_EQ(simboard({"set", "6", "1"}).status, 0);
  Result result = finish(cycle, 60);
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(traced().find("\ndigitalRead 6 HIGH x10\ndigitalWrite 5 HIGH\n"),
            std::string::npos)
      << traced();
}

// Several programs at once.

TEST_F(Tools, ConcurrentWritersLoseNoLevel) {
  const int writers = 16;
  const int rounds = 6;
  for (int round = 0; round < rounds; ++round) {
    std::vector<Started> pids;
    for (int pin = 0; pin < writers; ++pin) {
      bool high = (pin + round) % 2 == 0;
      pids.push_back(start(high ? "pinhigh" : "pinlow", {std::to_string(pin)},
                           {{"SIMBOARD_STATE", state}}));
    }
    std::string expected;
    for (int pin = 0; pin < writers; ++pin) {
      Result result = finish(pids[(size_t)pin]);
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.err, "");
      expected += std::to_string(pin) + " OUTPUT " +
                  ((pin + round) % 2 == 0 ? "HIGH\n" : "LOW\n");
    }
    ASSERT_EQ(levels(), expected) << "round " << round;
  }
}

TEST_F(Tools, TwoCyclesOnSharedPinsEndWithThePulseLineHigh) {
  // Both wait on one sense line until it rises, so the waits overlap.
  std::string traces[] = {dir + "/trace1", dir + "/trace2"};
  std::vector<Started> cycles;
  cycles.reserve(2);
  const char *latches[] = {"4", "7"};
  for (int i = 0; i < 2; ++i)
    cycles.push_back(start("kelvaro", {latches[i], "5", "6"},
                           {{"SIMBOARD_STATE", state},
                            {"SIMBOARD_TRACE", traces[i]},
                            {"SIMBOARD_READ_NS", "1000"}}));
  for (const std::string &path : traces)
    ASSERT_TRUE(awaittext("digitalWrite 5 LOW\n", path));
  EXPECT_EQ(levels(),
            "4 OUTPUT HIGH\n5 OUTPUT LOW\n6 INPUT LOW\n7 OUTPUT HIGH\n");
  EXPECT_EQ(simboard({"set", "6", "1"}).status, 0);
  for (int i = 0; i < 2; ++i) {
    Result result = finish(cycles[(size_t)i]);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    std::string calls = readfile(traces[i]);
    EXPECT_NE(calls.find("digitalRead 6 HIGH x10\ndigitalWrite 5 HIGH\n"),
              std::string::npos)
        << calls;
  }
  EXPECT_EQ(levels(),
            "4 OUTPUT HIGH\n5 OUTPUT HIGH\n6 INPUT HIGH\n7 OUTPUT HIGH\n");
}

} // namespace
