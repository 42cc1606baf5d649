// SPDX-License-Identifier: ISC
// The tools as a user meets them: usage, the open cycle, the pin-level tools,
// set-up failure, signals mid-wait and several programs at once.
#include "harness.h"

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
      {"sense on the pulse line reads the LOW written",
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

// Every catchable signal that would end or stop the process ends the wait
// with the pulse line HIGH and exit status 1.
TEST_F(Tools, EndingSignalDuringTheWaitRestoresThePulseLine) {
  std::vector<int> signals = {
      SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,   SIGALRM, SIGUSR1,
      SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGPIPE,
      SIGTSTP, SIGTTIN, SIGTTOU, SIGIO,     SIGPWR,  SIGSTKFLT,
  };
  // The emulator keeps some real-time signals for itself.
  if (!emulated())
    signals.insert(signals.end(), {SIGRTMIN, SIGRTMAX});
  for (int signal : signals) {
    SCOPED_TRACE(strsignal(signal));
    unlink(trace.c_str());
    Started cycle = startwaiting();
    EXPECT_EQ(levels(), "4 OUTPUT HIGH\n5 OUTPUT LOW\n6 INPUT LOW\n");
    kill(cycle.pid, signal);
    Result result = finish(cycle);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    std::string reads = traced();
    const std::string last = "\ndigitalWrite 5 HIGH\n";
    EXPECT_EQ(reads.substr(reads.size() - std::min(reads.size(), last.size())),
              last);
    EXPECT_GE(readcount(reads), 1u);
    EXPECT_LT(readcount(reads), 20000001u);
    EXPECT_EQ(levels(), "4 OUTPUT HIGH\n5 OUTPUT HIGH\n6 INPUT LOW\n");
  }
}

// After a fault nothing in the process is trusted to drive a pin.
TEST_F(Tools, FaultSignalKeepsItsDefaultAction) {
  const int signals[] = {SIGSEGV, SIGBUS,  SIGILL, SIGFPE,
                         SIGABRT, SIGTRAP, SIGSYS};
  for (int signal : signals) {
    SCOPED_TRACE(strsignal(signal));
    Started cycle = startwaiting();
    kill(cycle.pid, signal);
    Result result = finish(cycle);
    EXPECT_EQ(result.signal, signal);
    EXPECT_EQ(levels(), "4 OUTPUT HIGH\n5 OUTPUT LOW\n6 INPUT LOW\n");
    EXPECT_EQ(simboard({"reset"}).status, 0);
    unlink(trace.c_str());
  }
}

TEST_F(Tools, SignalIgnoredAtStartStaysIgnored) {
  // The child inherits SIGTERM ignored across exec, as nohup leaves it.
  Started cycle =
      start("kelvaro", {"4", "5", "6"}, with({{"SIMBOARD_READ_NS", "1000"}}),
            [] { signal(SIGTERM, SIG_IGN); });
  ASSERT_TRUE(awaittext("digitalWrite 5 LOW\n"));
  kill(cycle.pid, SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int status;
  EXPECT_EQ(waitpid(cycle.pid, &status, WNOHANG), 0)
      << "SIGTERM ended the wait";
  kill(cycle.pid, SIGINT);
  Result result = finish(cycle);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(levels(), "4 OUTPUT HIGH\n5 OUTPUT HIGH\n6 INPUT LOW\n");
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
