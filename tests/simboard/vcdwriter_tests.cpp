// SPDX-License-Identifier: ISC
// SIMBOARD_VCD (vcdwriter.cpp): the waveform a program records, whole
// whenever and however the program ends.
#include "board.h"

#include <poll.h>
#include <sys/ptrace.h>
#include <sys/resource.h>

namespace {

using namespace boardtests;

// The waveform needs no room beside the dump.
TEST_F(Board, WaveformGoesWhereverAFileCanBeWritten) {
  Result toNull = run("pinhigh", {"5"}, {{"SIMBOARD_VCD", "/dev/null"}});
  EXPECT_EQ(toNull.status, 1);
  EXPECT_EQ(toNull.err, "");
  Result toStdout =
      run("pinhigh", {"5"}, {{"SIMBOARD_VCD", "/proc/self/fd/1"}});
  EXPECT_EQ(toStdout.status, 1);
  EXPECT_EQ(toStdout.err, "");
  EXPECT_EQ(toStdout.out.rfind("$version simboard $end\n", 0), 0u)
      << toStdout.out;
  EXPECT_NE(toStdout.out.find("$var wire 1 & pin5 $end\n"), std::string::npos)
      << toStdout.out;
}

// One waveform has one writer: while a cycle records it, another program
// can neither record nor trace to it, and the cycle's dump stays whole.
// Traces still share a file.
TEST_F(Board, WaveformHasOneWriter) {
  std::string dump = dir + "/cycle.vcd";
  ASSERT_EQ(run("pinhigh", {"5"}).status, 1);
  Started cycle = startwaiting({{"SIMBOARD_VCD", dump}});
  ASSERT_TRUE(awaitboard([this] { return levels(); }, WAITING_PINS));
  const std::string recorded = readfile(dump);
  struct SecondCase {
    Env settings;
    std::string why;
  };
  const SecondCase cases[] = {
      {{{"SIMBOARD_VCD", dump}, {"SIMBOARD_TRACE", ""}},
       "SIMBOARD_VCD " + dump +
           ": another program writes or traces to it; left as it is"},
      {{{"SIMBOARD_TRACE", dump}},
       "SIMBOARD_TRACE " + dump +
           ": another program's waveform; left as it is"},
      {{{"SIMBOARD_VCD", trace}, {"SIMBOARD_TRACE", ""}},
       "SIMBOARD_VCD " + trace +
           ": another program writes or traces to it; left as it is"},
  };
  for (const SecondCase &c : cases) {
    SCOPED_TRACE(c.why);
    std::string calls = traced();
    Result second = run("pinhigh", {"7"}, c.settings);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err,
              "simboard: " + c.why + "\npinhigh: GPIO set-up failed\n");
    EXPECT_EQ(readfile(dump), recorded);
    EXPECT_EQ(traced(), calls);
  }
  Result shared = run("pinhigh", {"7"}, {{"SIMBOARD_TRACE", trace}});
  EXPECT_EQ(shared.err, "");
  EXPECT_NE(traced().find("\npinMode 7 OUTPUT\ndigitalWrite 7 HIGH\n"),
            std::string::npos);
  ASSERT_EQ(simboard({"set", "6", "1"}).status, 0);
  EXPECT_EQ(finish(cycle).status, 1);
  Result drawn = simboard({"wave", dump});
  EXPECT_EQ(drawn.status, 0);
  EXPECT_EQ(drawn.err, "");
  // The latch starts at its pull, LOW, and the pulse line HIGH, as the
  // board had them; the sense line reads its stored LOW until it is set.
  const std::string rows = "pin4  ___/‾‾‾‾‾‾‾‾‾‾‾‾‾‾\n"
                           "pin5  ‾‾‾‾‾‾\\_____/‾‾‾‾‾\n"
                           "pin6  _________/‾‾‾‾‾‾‾‾\n"
                           "      6 steps, one per timestamp, from 0 ns to ";
  EXPECT_EQ(drawn.out.substr(0, rows.size()), rows) << drawn.out;
}

std::string drain(int fd) {
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    struct pollfd ready = {fd, POLLIN, 0};
    if (poll(&ready, 1, 100) <= 0)
      continue;
    char buffer[4096];
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0)
      break;
    text.append(buffer, (size_t)got);
  }
  return text;
}

// Every level change of a busy cycle, whose dump outgrows any buffer.
std::string busyscript() {
  std::string script = "6=0";
  for (int i = 0; i < 400; ++i)
    script += ",1,0";
  return script + ",1";
}

int countlines(const std::string &text, const std::string &line) {
  int count = 0;
  std::istringstream in(text);
  for (std::string each; std::getline(in, each);)
    count += each == line ? 1 : 0;
  return count;
}

TEST_F(Board, WaveformUnderAFileSizeLimitIsWholeOrNone) {
  auto limit = [] {
    struct rlimit bytes = {1024, 1024};
    setrlimit(RLIMIT_FSIZE, &bytes);
  };
  const Env busy = {{"SIMBOARD_TRACE", ""}, {"SIMBOARD_INPUT", busyscript()}};
  // A file: none, told once.
  std::string dump = dir + "/busy.vcd";
  Env toFile = busy;
  toFile.push_back({"SIMBOARD_VCD", dump});
  Result refused = run("kelvaro", {"4", "5", "6"}, toFile, limit);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "simboard: SIMBOARD_VCD " + dump +
                             ": File too large; no waveform written\n");
  EXPECT_EQ(readfile(dump), "");
  EXPECT_EQ(levels(), CYCLE_PINS);
  // A pipe has no size: all of it arrives, the dump waiting for its reader
  // at exit, as any writer would, where the pipe holds less than the dump.
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  ASSERT_GE(fcntl(ends[1], F_SETPIPE_SZ, 4096), 0);
  Env toPipe = busy;
  toPipe.push_back({"SIMBOARD_VCD", "/dev/stdout"});
  int writer = ends[1];
  Started cycle =
      start("kelvaro", {"4", "5", "6"}, with(toPipe), [limit, writer] {
        limit();
        dup2(writer, STDOUT_FILENO);
      });
  close(writer);
  std::string dumped = drain(ends[0]);
  close(ends[0]);
  Result whole = finish(cycle);
  EXPECT_EQ(whole.status, 1);
  EXPECT_EQ(whole.err, "");
  EXPECT_EQ(countlines(dumped, "1'"), 401) << dumped.substr(0, 400);
  EXPECT_EQ(countlines(dumped, "0'"), 401);
  EXPECT_EQ(dumped.rfind("$version simboard $end\n", 0), 0u);
}

// What nothing runs after, SIGKILL or a death by a signal, finds the dump
// whole: it is brought up to date at each change.
TEST_F(Board, WaveformIsWholeWheneverTheProcessEnds) {
  std::string dump = dir + "/cycle.vcd";
  ASSERT_EQ(run("pinhigh", {"5"}).status, 1);
  Started killed = startwaiting({{"SIMBOARD_VCD", dump}});
  ASSERT_TRUE(awaitboard([this] { return levels(); }, WAITING_PINS));
  kill(killed.pid, SIGKILL);
  EXPECT_EQ(finish(killed).signal, SIGKILL);
  Result drawn = simboard({"wave", dump});
  EXPECT_EQ(drawn.status, 0);
  EXPECT_EQ(drawn.err, "");
  // The dump ends just after its last change: of the wait after it, a
  // process killed so tells nothing.
  const std::string rows = "pin4  ___/‾‾‾‾‾‾‾‾\n"
                           "pin5  ‾‾‾‾‾‾\\_____\n"
                           "pin6  ____________\n"
                           "      4 steps, one per timestamp, from 0 ns to ";
  EXPECT_EQ(drawn.out.substr(0, rows.size()), rows) << drawn.out;

  ASSERT_EQ(run("pinhigh", {"5"}).status, 1);
  Started ended = startwaiting({{"SIMBOARD_VCD", dump}});
  ASSERT_TRUE(awaitboard([this] { return levels(); }, WAITING_PINS));
  kill(ended.pid, SIGTERM);
  Result result = finish(ended);
  EXPECT_TRUE(result.signal == SIGTERM || result.status == 1)
      << result.status << " " << result.signal;
  // The trace, too, holds the last call.
  const std::string last = "\ndigitalWrite 5 HIGH\n";
  std::string calls = traced();
  EXPECT_EQ(calls.substr(calls.size() - std::min(calls.size(), last.size())),
            last);
  drawn = simboard({"wave", dump});
  EXPECT_EQ(drawn.status, 0);
  EXPECT_EQ(drawn.err, "");
  // The pulse line's row falls, then rises and ends HIGH.
  std::string pulse = drawn.out.substr(0, drawn.out.find("\npin6"));
  pulse = pulse.substr(pulse.find("pin5"));
  EXPECT_NE(pulse.find("\\__"), std::string::npos) << drawn.out;
  EXPECT_NE(pulse.find("__/‾‾"), std::string::npos) << drawn.out;
  EXPECT_EQ(pulse.substr(pulse.size() - 6), "‾‾") << drawn.out;

  // A pipe gets the dump only at exit: after SIGKILL, none.
  std::string fifo = dir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  Started piped = startwaiting({{"SIMBOARD_VCD", fifo}});
  ASSERT_TRUE(awaitboard([this] { return levels(); }, WAITING_PINS));
  kill(piped.pid, SIGKILL);
  EXPECT_EQ(finish(piped).signal, SIGKILL);
  char byte;
  EXPECT_EQ(read(reader, &byte, 1), 0);
  close(reader);
}

// Times count from set-up, not from the clock's origin nor from the first
// change: the first pin call comes after set-up, and none later than the
// run lasted.
TEST_F(Board, WaveformTimesCountFromSetUp) {
  std::string dump = dir + "/cycle.vcd";
  auto begin = std::chrono::steady_clock::now();
  Result result = run("kelvaro", {"4", "5", "6"},
                      {{"SIMBOARD_VCD", dump}, {"SIMBOARD_INPUT", "6=0*9,1"}});
  double ns = secondssince(begin) * 1e9;
  EXPECT_EQ(result.status, 1);
  std::string dumped = readfile(dump);
  // Latch and pulse are untouched inputs at their pull, LOW; the sense line's
  // scripted reads are not known before the first.
  const std::string initial = "#0\n$dumpvars\n0%\n0&\nx'\n$end\n";
  ASSERT_NE(dumped.find(initial), std::string::npos) << dumped;
  std::istringstream in(dumped.substr(dumped.find(initial) + initial.size()));
  std::vector<double> stamps;
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] == '#')
      stamps.push_back(std::stod(line.substr(1)));
  ASSERT_GE(stamps.size(), 3u) << dumped;
  EXPECT_GT(stamps.front(), 0);
  EXPECT_LE(stamps.back(), ns) << dumped;
}

// A new dump leaves nothing of an older, longer one in its file.
TEST_F(Board, NewDumpLeavesNoneOfTheOld) {
  std::string dump = dir + "/cycle.vcd";
  ASSERT_EQ(run("kelvaro", {"4", "5", "6"},
                {{"SIMBOARD_VCD", dump},
                 {"SIMBOARD_INPUT", busyscript()},
                 {"SIMBOARD_TRACE", ""}})
                .status,
            1);
  ASSERT_EQ(countlines(readfile(dump), "1'"), 401);
  ASSERT_EQ(run("pinhigh", {"5"}, {{"SIMBOARD_VCD", dump}}).status, 1);
  std::string fresh = readfile(dump);
  EXPECT_EQ(countlines(fresh, "1'"), 0) << fresh.substr(0, 400);
  Result drawn = simboard({"wave", dump});
  EXPECT_EQ(drawn.status, 0);
  EXPECT_EQ(drawn.err, "");
  // One wire, the pulse line, HIGH from the cycle before.
  EXPECT_EQ(drawn.out.rfind("pin5  ‾‾‾‾‾‾\n      2 steps", 0), 0u) << drawn.out;
}

// The changes a dump holds.
int changecount(const std::string &dump) {
  int count = 0;
  std::istringstream in(dump);
  for (std::string line; std::getline(in, line);)
    count += line.size() == 2 && (line[0] == '0' || line[0] == '1') ? 1 : 0;
  return count;
}

// The dump is whole at every instant, not only between changes: stopped
// after each of its system calls, as a SIGKILL could leave it, the program
// leaves an empty dump or one that draws, holding every change made so far,
// right after a header rewrite too.
TEST_F(Board, WaveformIsWholeAtEveryInstant) {
  std::string dump = dir + "/cycle.vcd";
  ASSERT_EQ(run("pinhigh", {"5"}).status, 1);
  Started traced = start("kelvaro", {"4", "5", "6"},
                         with({{"SIMBOARD_VCD", dump},
                               {"SIMBOARD_TRACE", ""},
                               {"SIMBOARD_INPUT", "6=0*3,1,0*3,1"}}),
                         [] {
                           if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
                             _exit(125);
                           raise(SIGSTOP);
                         });
  int status = 0;
  ASSERT_EQ(waitpid(traced.pid, &status, 0), traced.pid);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 125)
    GTEST_SKIP() << "this machine lets no process be traced";
  ASSERT_TRUE(WIFSTOPPED(status));
  ASSERT_EQ(ptrace(PTRACE_SETOPTIONS, traced.pid, nullptr,
                   PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL),
            0);
  std::string last;
  int changes = 0;
  int instants = 0;
  int deliver = 0;
  for (;;) {
    ptrace(PTRACE_SYSCALL, traced.pid, nullptr, deliver);
    deliver = 0;
    if (waitpid(traced.pid, &status, 0) != traced.pid || !WIFSTOPPED(status))
      break;
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      // The stop that follows exec is the tracer's own.
      deliver = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
      continue;
    }
    std::string now = readfile(dump);
    if (now == last)
      continue;
    ++instants;
    SCOPED_TRACE(now);
    EXPECT_GE(changecount(now), changes);
    changes = changecount(now);
    Result drawn = simboard({"wave", dump});
    EXPECT_EQ(drawn.status, 0);
    EXPECT_EQ(drawn.err, "");
    last = now;
    if (HasFailure())
      break;
  }
  kill(traced.pid, SIGKILL);
  waitpid(traced.pid, &status, 0);
  // The latch's and the pulse line's levels at set-up, then the latch, the
  // pulse twice and four changes of the sense.
  EXPECT_GE(instants, 10);
  EXPECT_EQ(changes, 9) << last;

  // A dump of many pages: no write of a change crosses a page, where a kill
  // could split it; blanks fill the page before it.
  ASSERT_EQ(run("kelvaro", {"4", "5", "6"},
                {{"SIMBOARD_VCD", dump},
                 {"SIMBOARD_TRACE", ""},
                 {"SIMBOARD_INPUT", busyscript()}})
                .status,
            1);
  std::string busy = readfile(dump);
  EXPECT_EQ(countlines(busy, "1'"), 401);
  EXPECT_EQ(countlines(busy, "0'"), 401);
  ASSERT_GT(busy.size(), 2u * 4096);
  for (size_t page = 4096; page < busy.size(); page += 4096) {
    if (busy[page - 1] == '\n')
      continue;
    size_t begin = busy.rfind('\n', page - 1);
    std::string line = busy.substr(begin + 1, busy.find('\n', page) - begin);
    EXPECT_EQ(line.find_first_not_of(" \n"), std::string::npos)
        << "at " << page << ": " << line;
  }
}

// A dump's timestamps and changes, in order, blanks and comments left out.
struct Dumped {
  std::vector<long long> stamps;
  // Each change with the time it was made at.
  std::vector<std::pair<std::string, long long>> changes;
  std::string lastline;
  bool commented;
};

Dumped dumped(const std::string &dump) {
  Dumped result = {{}, {}, "", false};
  size_t body = dump.find("$enddefinitions $end\n");
  std::istringstream in(dump.substr(body == std::string::npos ? 0 : body));
  long long now = 0;
  bool inDumpvars = false;
  for (std::string line; std::getline(in, line);) {
    if (line.find_first_not_of(' ') == std::string::npos)
      continue;
    result.lastline = line;
    if (line.rfind("$comment", 0) == 0)
      result.commented = true;
    else if (line == "$dumpvars")
      inDumpvars = true;
    else if (line == "$end")
      inDumpvars = false;
    else if (line[0] == '#')
      result.stamps.push_back(now = std::stoll(line.substr(1)));
    else if (line.size() == 2 && !inDumpvars)
      result.changes.push_back({line, now});
  }
  return result;
}

// However the process ends, the dump ends with a timestamp after its last
// change: at exit the time of exit; after a death that runs no code of the
// process (a signal it does not catch, _exit, SIGKILL), the time the last
// change was written, which a signal's death follows at once.
TEST_F(Board, WaveformEndsAfterItsLastChangeHoweverTheProcessEnds) {
  const char *library = getenv("KELVARO_RAISING_SETUP");
  ASSERT_NE(library, nullptr) << "KELVARO_RAISING_SETUP names no library";
  Env exiting = {
      emulated() ? Setting{"QEMU_SET_ENV", std::string("LD_PRELOAD=") +
                                               library + ",RAISINGSETUP_EXIT=1"}
                 : Setting{"LD_PRELOAD", library},
      {"RAISINGSETUP_EXIT", "1"}};
  const char *sanitized = getenv("KELVARO_SANITIZED");
  if (sanitized != nullptr && strcmp(sanitized, "1") == 0)
    exiting.push_back({"ASAN_OPTIONS", "verify_asan_link_order=0"});
  struct EndingCase {
    const char *name;
    const char *lastChange;
    Env settings;
    int signal; // sent mid-wait; 0 runs to the end
    int status; // or minus the signal it dies of
  };
  const EndingCase cases[] = {
      {"exit", "1&", {{"SIMBOARD_INPUT", "6=0*3,1"}}, 0, 1},
      {"SIGTERM", "1&", {}, SIGTERM, -SIGTERM},
      {"SIGINT", "1&", {}, SIGINT, -SIGINT},
      {"SIGHUP", "1&", {}, SIGHUP, -SIGHUP},
      {"SIGKILL", "0&", {}, SIGKILL, -SIGKILL},
      // The latch's rise is the first HIGH written: _exit at once after it.
      {"_exit", "1%", exiting, 0, 1},
  };
  std::string dump = dir + "/cycle.vcd";
  for (const EndingCase &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(simboard({"reset"}).status, 0);
    ASSERT_EQ(run("pinhigh", {"5"}).status, 1);
    Env settings = c.settings;
    settings.push_back({"SIMBOARD_VCD", dump});
    Result result;
    if (c.signal != 0) {
      Started cycle = startwaiting(settings);
      ASSERT_TRUE(awaitboard([this] { return levels(); }, WAITING_PINS));
      kill(cycle.pid, c.signal);
      result = finish(cycle);
    } else {
      result = run("kelvaro", {"4", "5", "6"}, settings);
    }
    EXPECT_EQ(c.status > 0 ? result.status : -result.signal, c.status);
    std::string text = readfile(dump);
    Dumped ends = dumped(text);
    ASSERT_FALSE(ends.changes.empty()) << text;
    EXPECT_EQ(ends.changes.back().first, c.lastChange) << text;
    ASSERT_EQ(ends.lastline[0], '#') << text;
    EXPECT_GT(ends.stamps.back(), ends.changes.back().second) << text;
    Result drawn = simboard({"wave", dump});
    EXPECT_EQ(drawn.status, 0);
    EXPECT_EQ(drawn.err, "");
  }
}

// A line the board knows starts at its level: an output at the level it
// drives, an input at the level it reads, its pull where nothing set it; a
// scripted input is not known until it is read.
TEST_F(Board, WaveformStartsAtTheLevelsTheBoardKnows) {
  std::string dump = dir + "/cycle.vcd";
  ASSERT_EQ(run("pinhigh", {"5"}).status, 1);
  ASSERT_EQ(simboard({"set", "7", "1"}).status, 0);
  ASSERT_EQ(run("kelvaro", {"4", "5", "6"},
                {{"SIMBOARD_VCD", dump}, {"SIMBOARD_INPUT", "6=1"}})
                .status,
            1);
  std::string text = readfile(dump);
  EXPECT_NE(text.find("#0\n$dumpvars\n0%\n1&\nx'\n$end\n"), std::string::npos)
      << text;
  // Pin 8 (BCM2) is pulled up, pin 7 was set HIGH: each starts HIGH and
  // falls when written LOW.
  for (const char *pin : {"7", "8"}) {
    SCOPED_TRACE(pin);
    ASSERT_EQ(run("pinlow", {pin}, {{"SIMBOARD_VCD", dump}}).status, 1);
    Result drawn = simboard({"wave", dump});
    EXPECT_EQ(drawn.out.substr(0, drawn.out.find("\n      ")),
              std::string("pin") + pin + "  ‾‾‾\\_____")
        << drawn.out;
  }
}

// The labels of the SVG picture's steps, in ns.
std::vector<double> svgtimes(const std::string &svg) {
  std::vector<double> times;
  const std::string mark = "<text class=\"time\"";
  for (size_t at = svg.find(mark); at != std::string::npos;
       at = svg.find(mark, at + 1)) {
    size_t begin = svg.find('>', at) + 1;
    std::string label = svg.substr(begin, svg.find('<', begin) - begin);
    double value = std::stod(label);
    std::string unit = label.substr(label.find(' ') + 1);
    double scale = unit == "s"         ? 1e9
                   : unit == "ms"      ? 1e6
                   : unit == "&#181;s" ? 1e3
                                       : 1;
    times.push_back(value * scale);
  }
  return times;
}

// Delayed reads are recorded in the board's own time, whatever the host
// spends on a change: a 3-read bounce at 100 ns a read is 300 ns wide, and
// the 1000 reads after it 100 us. Where the host cannot keep up, at 1 ns a
// read, the dump says so, and still times each read 1 ns.
TEST_F(Board, WaveformFollowsTheBoardsTime) {
  std::string dump = dir + "/cycle.vcd";
  struct TimeCase {
    const char *readNs;
    long long bounceNs;
    long long stretchNs;
  };
  for (const TimeCase &c :
       {TimeCase{"100", 300, 100000}, TimeCase{"1", 3, 1000}}) {
    SCOPED_TRACE(c.readNs);
    ASSERT_EQ(run("kelvaro", {"4", "5", "6"},
                  {{"SIMBOARD_VCD", dump},
                   {"SIMBOARD_READ_NS", c.readNs},
                   {"SIMBOARD_INPUT", "6=0*1000,1*3,0*1000,1"}})
                  .status,
              1);
    std::string text = readfile(dump);
    Dumped seen = dumped(text);
    std::vector<long long> sense;
    for (const auto &change : seen.changes)
      if (change.first[1] == '\'')
        sense.push_back(change.second);
    ASSERT_EQ(sense.size(), 4u) << text;
    EXPECT_EQ(sense[2] - sense[1], c.bounceNs) << text;
    EXPECT_EQ(sense[3] - sense[2], c.stretchNs) << text;
    EXPECT_EQ(sense[1] - sense[0], c.stretchNs) << text;
    if (strcmp(c.readNs, "1") == 0) {
      EXPECT_NE(text.find("\n$comment the host ran up to "), std::string::npos)
          << text;
    }
  }
  // Drawn, the bounce's rise and fall are labelled about 300 ns apart.
  ASSERT_EQ(simboard({"reset"}).status, 0);
  ASSERT_EQ(run("kelvaro", {"4", "5", "6"},
                {{"SIMBOARD_VCD", dump},
                 {"SIMBOARD_READ_NS", "100"},
                 {"SIMBOARD_INPUT", "6=0*1000,1*3,0*1000,1"}})
                .status,
            1);
  Result drawn = simboard({"wave", "--svg", dump});
  EXPECT_EQ(drawn.status, 0);
  std::vector<double> times = svgtimes(drawn.out);
  // The bounce's rise is a step of its own, the fall the next.
  Dumped seen = dumped(readfile(dump));
  std::vector<long long> steps = seen.stamps;
  steps.erase(std::unique(steps.begin(), steps.end()), steps.end());
  long long riseNs = 0;
  for (const auto &change : seen.changes)
    if (change.first == "1'") {
      riseNs = change.second;
      break;
    }
  size_t rise =
      (size_t)(std::find(steps.begin(), steps.end(), riseNs) - steps.begin());
  ASSERT_EQ(times.size(), steps.size()) << drawn.out;
  ASSERT_LT(rise + 1, times.size()) << drawn.out;
  EXPECT_NEAR(times[rise + 1] - times[rise], 300, 100) << drawn.out;
}

} // namespace
