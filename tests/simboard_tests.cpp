// SPDX-License-Identifier: ISC
// The simulated board's own promises: its settings, its state file, its
// trace and its waveform, whatever a user sets or a file holds.
#include "harness.h"

#include <sys/resource.h>

#include <cstddef>

#include "boardstate.h"

namespace {

using namespace harness;

class Board : public ProcessTest {};

// The simulated board's own errors.

std::string validheader() {
  BoardState fresh = {};
  memcpy(fresh.magic, "SIMBOARD", sizeof fresh.magic);
  fresh.version = BOARD_VERSION;
  fresh.pinCount = BOARD_PINS;
  return std::string(reinterpret_cast<const char *>(&fresh), sizeof fresh);
}

TEST_F(Board, ForeignStateFileIsRefusedAndLeftAsItIs) {
  std::string wrongMagic = validheader();
  wrongMagic[0] = 'X';
  std::string wrongVersion = validheader();
  wrongVersion[offsetof(BoardState, version)] = BOARD_VERSION + 1;
  struct FileCase {
    const char *name;
    std::string bytes;
  };
  const FileCase cases[] = {
      {"an empty file", ""},
      {"a short file", "my notes\n"},
      {"a longer file", validheader() + "x"},
      {"another magic", wrongMagic},
      {"another version", wrongVersion},
  };
  for (const FileCase &c : cases) {
    SCOPED_TRACE(c.name);
    writefile(state, c.bytes);
    ASSERT_EQ(chmod(state.c_str(), 0644), 0);
    Result result = run("pinhigh", {"5"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.rfind(
                  "simboard: " + state + ": not a simboard state file", 0),
              0u)
        << result.err;
    EXPECT_NE(result.err.find("; left as it is\npinhigh: GPIO set-up failed\n"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(readfile(state), c.bytes);
    EXPECT_EQ(permissions(state), 0644u);
    EXPECT_FALSE(exists(trace));
  }
}

TEST_F(Board, StateSymlinkIsNotFollowed) {
  std::string target = dir + "/elsewhere";
  writefile(target, "precious\n");
  ASSERT_EQ(symlink(target.c_str(), state.c_str()), 0);
  Result result = run("pinhigh", {"5"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "simboard: " + state +
                            ": is a symbolic link; not followed\n"
                            "pinhigh: GPIO set-up failed\n");
  EXPECT_EQ(readfile(target), "precious\n");
}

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

TEST_F(Board, TraceToStandardError) {
  Result result = run("pinhigh", {"5"}, {{"SIMBOARD_TRACE", "-"}});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            std::string(SETUP) + "pinMode 5 OUTPUT\ndigitalWrite 5 HIGH\n");
}

// Where the board lives by default.

TEST_F(Board, DefaultStateIsPrivateToTheUser) {
  std::string runtime = dir + "/run";
  ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
  Env xdg = {{"XDG_RUNTIME_DIR", runtime}, {"SIMBOARD_TRACE", trace}};
  EXPECT_EQ(finish(start("pinhigh", {"5"}, xdg)).status, 1);
  EXPECT_EQ(permissions(runtime + "/simboard.state"), 0600u);
  // Another user's umask does not widen it.
  std::string open = dir + "/open";
  ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
  EXPECT_EQ(finish(start("pinhigh", {"5"}, {{"XDG_RUNTIME_DIR", open}},
                         [] { umask(0); }))
                .status,
            1);
  EXPECT_EQ(permissions(open + "/simboard.state"), 0600u);
  EXPECT_EQ(permissions(runtime + "/simboard.state"), 0600u);

  std::string shared = dir + "/shared";
  ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  Result refused =
      finish(start("pinhigh", {"5"}, {{"XDG_RUNTIME_DIR", shared}}));
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "simboard: " + shared +
                             ": not a directory of this user's that only it "
                             "can write to\npinhigh: GPIO set-up failed\n");
  EXPECT_FALSE(exists(shared + "/simboard.state"));

  std::string home = dir + "/home";
  ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
  Env homeOnly = {{"HOME", home}, {"XDG_RUNTIME_DIR", ""}};
  EXPECT_EQ(finish(start("pinhigh", {"5"}, homeOnly)).status, 1);
  EXPECT_EQ(permissions(home + "/.local/state"), 0700u);
  EXPECT_EQ(permissions(home + "/.local/state/simboard.state"), 0600u);
}

// A failing trace never changes the cycle.

const char CYCLE_PINS[] = "4 OUTPUT HIGH\n5 OUTPUT HIGH\n6 INPUT LOW\n";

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
  ASSERT_EQ(simboard({"reset"}).status, 0);
  Result result =
      run("kelvaro", {"4", "5", "6"}, {{"SIMBOARD_INPUT", "6=1"}}, [] {
        struct rlimit limit = {100, 100};
        setrlimit(RLIMIT_FSIZE, &limit);
      });
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "simboard: SIMBOARD_TRACE " + trace +
                            ": File too large; tracing stopped\n");
  EXPECT_EQ(traced(), "wiringPiSetup\npinMode 4 OUTPUT\npinMode 5 OUTPUT\n"
                      "pinMode 6 INPUT\ndigitalWrite 4 HIGH\n");
  EXPECT_EQ(levels(), CYCLE_PINS);
}

// Reads a pipe until it has shown text.
bool awaitpipe(int fd, const std::string &text) {
  std::string seen;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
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
  EXPECT_EQ(result.err,
            "simboard: SIMBOARD_TRACE " + fifo +
                ": Resource temporarily unavailable; tracing stopped\n");
  EXPECT_EQ(levels(), CYCLE_PINS);
}

// No file of the board's takes descriptor 0, 1 or 2.
TEST_F(Board, RefusalWithStandardErrorClosedLandsInNoFile) {
  const char *traces[] = {"", "trace"};
  for (const char *name : traces) {
    SCOPED_TRACE(std::string("trace '") + name + "'");
    writefile(state, "my notes\n");
    std::string path = name[0] != '\0' ? dir + "/" + name : "";
    Result result = run("pinhigh", {"5"}, {{"SIMBOARD_TRACE", path}},
                        [] { close(STDERR_FILENO); });
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(readfile(state), "my notes\n");
    EXPECT_FALSE(exists(trace));
  }
}

// A board appears whole or not at all.
TEST_F(Board, BoardThatCannotBeWrittenWholeIsNotMade) {
  Result result = run("pinhigh", {"5"}, {}, [] {
    struct rlimit limit = {500, 500};
    setrlimit(RLIMIT_FSIZE, &limit);
  });
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "simboard: " + state +
                            ": File too large\npinhigh: GPIO set-up failed\n");
  EXPECT_FALSE(exists(state));
  for (const auto &entry : std::filesystem::directory_iterator(dir))
    EXPECT_EQ(entry.path().filename().string().rfind("board.state", 0),
              std::string::npos)
        << entry.path();
  EXPECT_EQ(run("pinhigh", {"5"}).status, 1);
  EXPECT_EQ(levels(), "5 OUTPUT HIGH\n");
}

TEST_F(Board, PseudoFileIsNoBoard) {
  Result result =
      run("pinhigh", {"5"}, {{"SIMBOARD_STATE", "/proc/self/comm"}});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(
      result.err,
      "simboard: /proc/self/comm: not a simboard state file (0 bytes, not " +
          std::to_string(sizeof(BoardState)) +
          "); left as it is\npinhigh: GPIO set-up failed\n");
}

// Neither the trace nor the waveform can be the board.
TEST_F(Board, OutputThatIsTheStateFileIsRefused) {
  ASSERT_EQ(simboard({"set", "5", "1"}).status, 0);
  std::string before = readfile(state);
  const char *outputs[] = {"SIMBOARD_TRACE", "SIMBOARD_VCD"};
  for (const char *output : outputs) {
    SCOPED_TRACE(output);
    Result result = run("pinlow", {"5"}, {{output, state}});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              "simboard: " + std::string(output) + " " + state +
                  ": is the state file\npinlow: GPIO set-up failed\n");
    EXPECT_EQ(readfile(state), before);
  }
}

// A failed set-up changes no file.
TEST_F(Board, FailedSetUpLeavesTheOutputFilesAsTheyAre) {
  std::string dump = dir + "/cycle.vcd";
  const Env failures[] = {
      {{"SIMBOARD_SETUP", "fail"}},
      {{"SIMBOARD_INPUT", "6=x"}},
      {{"SIMBOARD_STATE", dir}},
  };
  for (const Env &failure : failures) {
    SCOPED_TRACE(failure[0].name + "=" + failure[0].value);
    writefile(dump, "old dump\n");
    writefile(trace, "old trace\n");
    Env settings = {{"SIMBOARD_VCD", dump}};
    settings.insert(settings.end(), failure.begin(), failure.end());
    Result result = run("kelvaro", {"4", "5", "6"}, settings);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(readfile(dump), "old dump\n");
    EXPECT_EQ(traced(), "old trace\n");
  }
}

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

// A read delay that sleeps still lets a signal end the wait. kelvaro holds
// the signal back and looks for it every 2048 reads: here within 2 s.
TEST_F(Board, SleepingReadDelayEndsOnASignal) {
  Started cycle = start("kelvaro", {"4", "5", "6"},
                        with({{"SIMBOARD_READ_NS", "1000000"}}));
  ASSERT_TRUE(awaittext("digitalWrite 5 LOW\n"));
  kill(cycle.pid, SIGINT);
  Result result = finish(cycle, 30);
  EXPECT_EQ(result.signal, SIGINT);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(levels(), CYCLE_PINS);
}

// show only reads.
TEST_F(Board, ShowCreatesNoBoard) {
  Result result = simboard({"show"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "simboard: " + state + ": no board yet\n");
  EXPECT_FALSE(exists(state));
}

TEST_F(Board, ShowNeedsNoWriteAccess) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root, to show as another user";
  ASSERT_EQ(simboard({"set", "5", "1"}).status, 0);
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(chmod(state.c_str(), 0444), 0);
  // A copy the other user can reach, wherever the build tree lies.
  const char *bin = getenv("KELVARO_BIN_DIR");
  ASSERT_NE(bin, nullptr);
  std::string command = dir + "/simboard";
  std::filesystem::copy_file(std::string(bin) + "/simboard", command);
  ASSERT_EQ(chmod(command.c_str(), 0755), 0);
  Result result =
      finish(start(command, {"show"}, {{"SIMBOARD_STATE", state}}, [] {
        if (setgid(65534) != 0 || setuid(65534) != 0)
          _exit(126);
      }));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, "5 INPUT HIGH  BCM24  header 18\n");
}

// show tells where each pin lies on a 40-pin board, so that a user can wire
// the turnstile from it; pins a board has no line for come last, marked.
TEST_F(Board, ShowGivesEachPinsPlaceOnABoard) {
  const char *pins[] = {"0", "4", "5", "6", "7", "17", "29", "31", "32", "63"};
  for (const char *pin : pins)
    ASSERT_EQ(run("pinhigh", {pin}).status, 1);
  EXPECT_EQ(board(), "0 OUTPUT HIGH  BCM17  header 11\n"
                     "4 OUTPUT HIGH  BCM23  header 16\n"
                     "5 OUTPUT HIGH  BCM24  header 18\n"
                     "6 OUTPUT HIGH  BCM25  header 22\n"
                     "7 OUTPUT HIGH  BCM4  header 7\n"
                     "17 OUTPUT HIGH  BCM28  no header pin\n"
                     "29 OUTPUT HIGH  BCM21  header 40\n"
                     "31 OUTPUT HIGH  BCM1  header 28\n"
                     "32 OUTPUT HIGH  no GPIO line on a board\n"
                     "63 OUTPUT HIGH  no GPIO line on a board\n");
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

// simboard wave draws a recorded waveform, one step per timestamp: a cycle
// whose sense settles, one that spends its budget, and one ended by SIGTERM.
TEST_F(Board, WaveDrawsARecordedCycle) {
  const char *source = getenv("KELVARO_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const std::string waveforms = std::string(source) + "/tests/waveforms/";
  const char *recordings[] = {"settled", "spent", "interrupted"};
  for (const char *recording : recordings) {
    SCOPED_TRACE(recording);
    Result result = simboard({"wave", waveforms + recording + ".vcd"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, readfile(waveforms + recording + ".txt"));
  }
}

TEST_F(Board, WaveRefusesWhatIsNoWaveform) {
  writefile(dir + "/notes", "my notes\n");
  struct RefusalCase {
    std::string path;
    std::string error;
  };
  const RefusalCase cases[] = {
      {dir + "/none", dir + "/none: No such file or directory"},
      {dir + "/notes", dir + "/notes: no wires or no changes: not a waveform"},
  };
  for (const RefusalCase &c : cases) {
    SCOPED_TRACE(c.path);
    Result result = simboard({"wave", c.path});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "simboard: " + c.error + "\n");
  }
}

} // namespace
