// SPDX-License-Identifier: ISC
// What the board's reads return and how long they take: SIMBOARD_INPUT
// (script.cpp), the board's other settings and its read delay (wiringpi.cpp).
#include "board.h"

#include <sys/resource.h>

namespace {

using namespace boardtests;

TEST_F(Board, BadSettingIsAClearSetUpError) {
  std::string manyItems = "6=0";
  for (int i = 0; i < 1024; ++i)
    manyItems += ",1";
  struct SettingCase {
    Setting setting;
    std::string error;
  };
  const std::vector<SettingCase> cases = {
      {{"SIMBOARD_INPUT", "6"}, "SIMBOARD_INPUT: expected '=' at character 2"},
      {{"SIMBOARD_INPUT", "6="},
       "SIMBOARD_INPUT: expected a value at character 3"},
      {{"SIMBOARD_INPUT", "64=1"},
       "SIMBOARD_INPUT: number out of range at character 1"},
      {{"SIMBOARD_INPUT", "x=1"},
       "SIMBOARD_INPUT: expected a pin number 0-63 at character 1"},
      {{"SIMBOARD_INPUT", "6=1;6=0"},
       "SIMBOARD_INPUT: pin scripted twice at character 5"},
      {{"SIMBOARD_INPUT", "6=1*0"},
       "SIMBOARD_INPUT: expected a count of 1 or more at character 5"},
      {{"SIMBOARD_INPUT", "6=2147483648"},
       "SIMBOARD_INPUT: number out of range at character 3"},
      {{"SIMBOARD_INPUT", "6=-2147483649"},
       "SIMBOARD_INPUT: number out of range at character 3"},
      {{"SIMBOARD_INPUT", "6=1,"},
       "SIMBOARD_INPUT: expected a value at character 5"},
      {{"SIMBOARD_INPUT", "6=1 "},
       "SIMBOARD_INPUT: expected ',' or ';' at character 4"},
      {{"SIMBOARD_INPUT", manyItems},
       "SIMBOARD_INPUT: too many items at character 2051"},
      {{"SIMBOARD_READ_NS", "fast"},
       "SIMBOARD_READ_NS must be a number of nanoseconds up to "
       "1000000000, not 'fast'"},
      {{"SIMBOARD_READ_NS", "1000000001"},
       "SIMBOARD_READ_NS must be a number of nanoseconds up to "
       "1000000000, not '1000000001'"},
      {{"SIMBOARD_READ_NS", "9223372036854775807"},
       "SIMBOARD_READ_NS must be a number of nanoseconds up to "
       "1000000000, not '9223372036854775807'"},
      {{"SIMBOARD_READ_NS", "-5"},
       "SIMBOARD_READ_NS must be a number of nanoseconds up to "
       "1000000000, not '-5'"},
      {{"SIMBOARD_READ_NS", "+5"},
       "SIMBOARD_READ_NS must be a number of nanoseconds up to "
       "1000000000, not '+5'"},
      {{"SIMBOARD_READ_NS", " 5"},
       "SIMBOARD_READ_NS must be a number of nanoseconds up to "
       "1000000000, not ' 5'"},
      {{"SIMBOARD_SETUP", "yes"},
       "SIMBOARD_SETUP may only be 'fail', not 'yes'"},
  };
  for (const SettingCase &c : cases) {
    SCOPED_TRACE(c.setting.name + "=" + c.setting.value.substr(0, 20));
    Result result = run("kelvaro", {"4", "5", "6"}, {c.setting});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "simboard: " + c.error + "\nkelvaro: GPIO set-up failed\n");
    EXPECT_FALSE(exists(trace));
    EXPECT_FALSE(exists(state));
  }
}

// Every int is a value a script may give, the ends of the range too.
TEST_F(Board, ScriptValueMayBeAnyInt) {
  Result result = run("kelvaro", {"4", "5", "6"},
                      {{"SIMBOARD_INPUT", "6=-2147483648*3,2147483647"}});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(traced(), cycle("4", "5", "6",
                            "digitalRead 6 -2147483648 x3\n"
                            "digitalRead 6 2147483647 x7\n"));
}

// A sense pin below 0 is an unknown pin, as one above 63 is: it reads LOW
// and touches no pin.
TEST_F(Board, NegativeSensePinIsAnUnknownPin) {
  std::string dump = dir + "/cycle.vcd";
  Result result = run("kelvaro", {"4", "5", "-1"},
                      {{"SIMBOARD_INPUT", "0=1;63=1"}, {"SIMBOARD_VCD", dump}});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(traced(), cycle("4", "5", "-1", "digitalRead -1 LOW x20000001\n"));
  EXPECT_EQ(levels(), "4 OUTPUT HIGH\n5 OUTPUT HIGH\n");
  std::string wires;
  std::istringstream in(readfile(dump));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("$var ", 0) == 0)
      wires += line + "\n";
  EXPECT_EQ(wires, "$var wire 1 % pin4 $end\n$var wire 1 & pin5 $end\n");
}

// The sanitizer's leak check at exit needs a descriptor of its own; a
// program left none runs without it.
Env noleakcheck() {
  const char *options = getenv("ASAN_OPTIONS");
  if (options == nullptr)
    return {};
  return {{"ASAN_OPTIONS", std::string(options) + ":detect_leaks=0"}};
}

// Leaves a started program its standard files and room for files more
// descriptors, none of them the test's own.
void limitfiles(rlim_t more) {
  if (more == 0)
    return;
  for (int fd = 3; fd < 1024; ++fd)
    close(fd);
  struct rlimit limit = {3 + more, 3 + more};
  setrlimit(RLIMIT_NOFILE, &limit);
}

// The longest read delay still lets a signal end the wait: kelvaro holds
// the signal back, and the board's reads stop sleeping while it is pending,
// however few descriptors the program may have.
TEST_F(Board, LongestReadDelayEndsOnASignal) {
  // RLIMIT_NOFILE 4: the trace takes the one descriptor left.
  for (rlim_t more : {(rlim_t)0, (rlim_t)1}) {
    SCOPED_TRACE(more == 0 ? "descriptors to spare" : "no descriptor to spare");
    unlink(trace.c_str());
    Started cycle = start("kelvaro", {"4", "5", "6"},
                          with({{"SIMBOARD_READ_NS", "1000000000"}}),
                          [more] { limitfiles(more); });
    ASSERT_TRUE(awaittext("digitalWrite 5 LOW\n"));
    kill(cycle.pid, SIGINT);
    Result result = finish(cycle, 10);
    EXPECT_EQ(result.signal, SIGINT);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(levels(), CYCLE_PINS);
  }
}

// Delays are kept against a running deadline, so that the budget lasts as
// on a board: a spent budget at SIMBOARD_READ_NS=100 takes two seconds at
// least. A long delay oversleeps each time, and the deadline makes up for
// it: 3000 reads of 0.2 ms take 0.6 s, not the 0.8 s or more that a delay
// counted from each read takes.
TEST_F(Board, ReadDelayKeepsARunningDeadline) {
  struct DelayCase {
    const char *delay;
    const char *input;
    double least;
    double most; // 0: a machine's own speed bounds it
  };
  const DelayCase cases[] = {
      {"100", "", 2.0, 0},
      {"200000", "6=0*2990,1", 0.6, 0.75},
  };
  for (const DelayCase &c : cases) {
    SCOPED_TRACE(c.delay);
    // An emulator makes each read of the clock a system call of its own.
    if (emulated() && c.most == 0) {
      printf("[ SKIPPED  ] SIMBOARD_READ_NS=%s: a read under an emulator "
             "takes longer than that\n",
             c.delay);
      continue;
    }
    auto begin = std::chrono::steady_clock::now();
    Result result = run("kelvaro", {"4", "5", "6"},
                        {{"SIMBOARD_READ_NS", c.delay},
                         {"SIMBOARD_INPUT", c.input},
                         {"SIMBOARD_TRACE", ""}});
    double seconds = secondssince(begin);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "");
    EXPECT_GE(seconds, c.least);
    EXPECT_TRUE(c.most == 0 || seconds < c.most) << seconds << " s";
  }
}

// A delay above 0.1 ms sleeps: the wait then takes little processor time.
TEST_F(Board, LongReadDelaySleeps) {
  auto begin = std::chrono::steady_clock::now();
  Result result = run("kelvaro", {"4", "5", "6"},
                      {{"SIMBOARD_READ_NS", "3000000"},
                       {"SIMBOARD_INPUT", "6=0*90,1"},
                       {"SIMBOARD_TRACE", ""}});
  double seconds = secondssince(begin);
  EXPECT_EQ(result.status, 1);
  EXPECT_GE(seconds, 0.3);
  EXPECT_LT(result.cpuSeconds, 0.15) << "over " << seconds << " s";
  EXPECT_EQ(levels(), CYCLE_PINS);
}

// A signal ignored at start, which kelvaro holds and the kernel so keeps
// pending, does not wake the delayed reads: no read returns before its time.
TEST_F(Board, SignalIgnoredAtStartDoesNotCutTheReadDelay) {
  for (int signo : {SIGINT, SIGTSTP}) {
    SCOPED_TRACE(strsignal(signo));
    unlink(trace.c_str());
    ASSERT_EQ(simboard({"reset"}).status, 0);
    auto begin = std::chrono::steady_clock::now();
    Started cycle = start("kelvaro", {"4", "5", "6"},
                          with({{"SIMBOARD_READ_NS", "1000000"}}),
                          [signo] { signal(signo, SIG_IGN); });
    ASSERT_TRUE(awaittext("digitalWrite 5 LOW\n"));
    kill(cycle.pid, signo);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(simboard({"set", "6", "1"}).status, 0);
    Result result = finish(cycle);
    double seconds = secondssince(begin);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.status, 1);
    // At 1 ms a read, no more reads than milliseconds have passed.
    EXPECT_LE(readcount(traced()), (unsigned long long)(seconds * 1000) + 1)
        << seconds << " s";
    EXPECT_EQ(levels(), "4 OUTPUT HIGH\n5 OUTPUT HIGH\n6 INPUT HIGH\n");
  }
}

// A signal that does not end kelvaro's wait does not cut a delay either:
// one its caller held, pending from before exec or sent during the wait,
// and one ignored at start. 2000 reads of 1 ms take two seconds.
TEST_F(Board, SignalThatDoesNotEndTheWaitKeepsTheDelay) {
  struct KeptCase {
    const char *name;
    bool sentBeforeExec;
    void (*prepare)();
  };
  const KeptCase cases[] = {
      {"held by the caller, pending from before exec", true,
       [] {
         sigset_t held;
         sigemptyset(&held);
         sigaddset(&held, SIGUSR1);
         sigprocmask(SIG_BLOCK, &held, nullptr);
         raise(SIGUSR1);
       }},
      {"held by the caller, sent during the wait", false,
       [] {
         sigset_t held;
         sigemptyset(&held);
         sigaddset(&held, SIGUSR1);
         sigprocmask(SIG_BLOCK, &held, nullptr);
       }},
      {"ignored at start, sent during the wait", false,
       [] { signal(SIGUSR1, SIG_IGN); }},
  };
  for (rlim_t more : {(rlim_t)0, (rlim_t)1})
    for (const KeptCase &c : cases) {
      SCOPED_TRACE(std::string(c.name) +
                   (more == 0 ? "" : ", no descriptor to spare"));
      unlink(trace.c_str());
      Env settings = {{"SIMBOARD_READ_NS", "1000000"},
                      {"SIMBOARD_INPUT", "6=0*1990,1"}};
      if (more != 0)
        for (const Setting &setting : noleakcheck())
          settings.push_back(setting);
      auto begin = std::chrono::steady_clock::now();
      Started waiting =
          start("kelvaro", {"4", "5", "6"}, with(settings), [c, more] {
            limitfiles(more);
            c.prepare();
          });
      if (!c.sentBeforeExec) {
        EXPECT_TRUE(awaittext("digitalWrite 5 LOW\n"));
        kill(waiting.pid, SIGUSR1);
      }
      Result result = finish(waiting, 60);
      double seconds = secondssince(begin);
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.err, "");
      EXPECT_GE(seconds, 1.9);
      EXPECT_EQ(traced(), cycle("4", "5", "6",
                                "digitalRead 6 LOW x1990\n"
                                "digitalRead 6 HIGH x10\n"));
      EXPECT_EQ(levels(), CYCLE_PINS);
    }
}

} // namespace
