// SPDX-License-Identifier: ISC
// SIMBOARD_TRACE (trace.cpp): one line per GPIO call, whatever becomes of
// the file or the reader it goes to.
#include "board.h"

#include <sys/resource.h>

namespace {

using namespace boardtests;

TEST_F(Board, TraceToStandardError) {
  Result result = run("pinhigh", {"5"}, {{"SIMBOARD_TRACE", "-"}});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            std::string(SETUP) + "pinMode 5 OUTPUT\ndigitalWrite 5 HIGH\n");
}

// Not when stderr is the board: the trace is refused, and the refusal is not
// told there either, or it would land in the board. Only the tool's own line
// reaches it, as any line a program writes to its stderr would.
TEST_F(Board, TraceToAStandardErrorThatIsTheStateFileIsRefused) {
  ASSERT_EQ(simboard({"set", "5", "1"}).status, 0);
  const std::string before = readfile(state);
  const std::string board = state;
  Result result = run("pinlow", {"5"}, {{"SIMBOARD_TRACE", "-"}}, [board] {
    int fd = open(board.c_str(), O_WRONLY | O_APPEND);
    if (fd < 0 || dup2(fd, STDERR_FILENO) < 0)
      _exit(126);
    close(fd);
  });
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "");
  std::string after = readfile(state);
  EXPECT_TRUE(after.substr(0, before.size()) == before);
  EXPECT_EQ(after.substr(std::min(after.size(), before.size())),
            "pinlow: GPIO set-up failed\n");
}

// A failing trace never changes the cycle.

TEST_F(Board, TraceWriteErrorIsToldOnceAndTracingStops) {
  Result result =
      run("kelvaro", {"4", "5", "6"},
          {{"SIMBOARD_TRACE", "/dev/full"}, {"SIMBOARD_INPUT", "6=1"}});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "simboard: SIMBOARD_TRACE /dev/full: No space left on "
                        "device; tracing stopped\n");
  EXPECT_EQ(levels(), CYCLE_PINS);
}

TEST_F(Board, TraceSizeLimitEndsTheTraceOnAWholeLine) {
  const std::string lines[] = {
      "wiringPiSetup\n",          "pinMode 4 OUTPUT\n",
      "pinMode 5 OUTPUT\n",       "pinMode 6 INPUT\n",
      "digitalWrite 4 HIGH\n",    "digitalWrite 5 LOW\n",
      "digitalRead 6 HIGH x10\n",
  };
  // A limit one byte short of a line ends the trace before it; a limit
  // that it just fills lets it in.
  const rlim_t limits[] = {102, 103};
  for (rlim_t bytes : limits) {
    SCOPED_TRACE(bytes);
    unlink(trace.c_str());
    ASSERT_EQ(simboard({"reset"}).status, 0);
    Result result =
        run("kelvaro", {"4", "5", "6"}, {{"SIMBOARD_INPUT", "6=1"}}, [bytes] {
          struct rlimit limit = {bytes, bytes};
          setrlimit(RLIMIT_FSIZE, &limit);
        });
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "simboard: SIMBOARD_TRACE " + trace +
                              ": File too large; tracing stopped\n");
    std::string kept;
    for (const std::string &line : lines)
      if (kept.size() + line.size() <= bytes)
        kept += line;
      else
        break;
    EXPECT_EQ(kept.size(), bytes == 103 ? 103u : 84u);
    EXPECT_EQ(traced(), kept);
    EXPECT_EQ(levels(), CYCLE_PINS);
  }
}

// Reads a pipe until it has shown text.
bool awaitpipe(int fd, const std::string &text) {
  std::string seen;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (seen.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    char buffer[512];
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0)
      seen.append(buffer, (size_t)got);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The reader of a trace pipe goes away mid-wait, as `| head` does.
TEST_F(Board, TraceReaderGoneMidWaitRaisesNoSignal) {
  std::string fifo = dir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  Started cycle =
      start("kelvaro", {"4", "5", "6"},
            with({{"SIMBOARD_TRACE", fifo}, {"SIMBOARD_READ_NS", "1000"}}));
  ASSERT_TRUE(awaitpipe(reader, "digitalWrite 5 LOW\n"));
  close(reader);
  EXPECT_EQ(simboard({"set", "6", "1"}).status, 0);
  Result result = finish(cycle);
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "simboard: SIMBOARD_TRACE " + fifo +
                            ": Broken pipe; tracing stopped\n");
  EXPECT_EQ(levels(), "4 OUTPUT HIGH\n5 OUTPUT HIGH\n6 INPUT HIGH\n");
}

// The same on stderr, where the report itself cannot be read.
TEST_F(Board, TraceOnAClosedStandardErrorRaisesNoSignal) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  Started cycle = start(
      "kelvaro", {"4", "5", "6"},
      with({{"SIMBOARD_TRACE", "-"}, {"SIMBOARD_READ_NS", "1000"}}), [&ends] {
        dup2(ends[1], STDERR_FILENO);
        close(ends[0]);
        close(ends[1]);
      });
  close(ends[1]);
  ASSERT_TRUE(awaitpipe(ends[0], "digitalWrite 5 LOW\n"));
  close(ends[0]);
  EXPECT_EQ(simboard({"set", "6", "1"}).status, 0);
  Result result = finish(cycle);
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(levels(), "4 OUTPUT HIGH\n5 OUTPUT HIGH\n6 INPUT HIGH\n");
}

// pinlow and pinhigh hold no signal back themselves, so only the board keeps
// a trace nobody reads from raising SIGPIPE in them.
TEST_F(Board, PinToolsSurviveATraceNoOneReads) {
  const std::pair<const char *, const char *> cases[] = {
      {"pinlow", "5 OUTPUT LOW\n"}, {"pinhigh", "5 OUTPUT HIGH\n"}};
  for (const auto &[program, pins] : cases) {
    SCOPED_TRACE(program);
    Result result = run(program, {"5"}, {{"SIMBOARD_TRACE", "-"}}, [] {
      signal(SIGPIPE, SIG_DFL);
      int ends[2];
      if (pipe(ends) != 0 || dup2(ends[1], STDERR_FILENO) < 0)
        _exit(126);
      close(ends[0]);
      close(ends[1]);
    });
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(levels(), pins);
  }
}

// A reader that stalls cannot hold a pin change back.
TEST_F(Board, StalledTraceReaderHoldsNoPinBack) {
  std::string fifo = dir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  int filler = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ASSERT_GE(filler, 0);
  const char block[4096] = {};
  while (write(filler, block, sizeof block) > 0)
    ;
  Started cycle =
      start("kelvaro", {"4", "5", "6"},
            with({{"SIMBOARD_TRACE", fifo}, {"SIMBOARD_INPUT", "6=1"}}));
  Result result = finish(cycle, 30);
  close(filler);
  close(reader);
  EXPECT_EQ(result.status, 1);
  // Every line of the cycle was dropped, and that is told at the end.
  EXPECT_EQ(result.err, "simboard: SIMBOARD_TRACE " + fifo +
                            ": 8 lines dropped: the reader did not keep up\n");
  EXPECT_EQ(levels(), CYCLE_PINS);
}

// Every call on a pin with no line on a board is marked in the trace.
TEST_F(Board, CallsOnAPinWithNoLineAreMarked) {
  Result result =
      run("kelvaro", {"4", "40", "63"}, {{"SIMBOARD_INPUT", "63=1"}});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "");
  const std::string mark =
      "  # no GPIO line: a board's wiringPi writes unrelated registers\n";
  EXPECT_EQ(traced(), std::string(SETUP) +
                          "pinMode 4 OUTPUT\npinMode 40 OUTPUT" + mark +
                          "pinMode 63 INPUT" + mark +
                          "digitalWrite 4 HIGH\ndigitalWrite 40 LOW" + mark +
                          "digitalRead 63 HIGH x10" + mark +
                          "digitalWrite 40 HIGH" + mark);
}

} // namespace
