// SPDX-License-Identifier: ISC
// The simulated board's own promises: its settings, its state file, its
// trace and its waveform, whatever a user sets or a file holds.
#include "harness.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cstddef>
#include <iostream>

#include "boardstate.h"

namespace {

using namespace harness;

// An empty fixture: the directory, the state and trace paths and the helpers that start the tools
// come from the harness, and the class just gives these tests a suite name of their own.
class Board : public ProcessTest {};

// The simulated board's own errors.

std::string validheader() {
  // Returns the bytes of a whole BoardState, not just its first fields. All pins are zero, so a
  // test can damage one thing at a time and know which check refused the file.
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
  // Changes one byte in place and keeps the length, so the version check alone can refuse this
  // file. On a little-endian machine that byte is the lowest of the field.
  wrongVersion[offsetof(BoardState, version)] = BOARD_VERSION + 1;
  struct FileCase {
    const char *name;
    std::string bytes;
  };
  // The first three cases have the wrong size, the third by a single byte. The last two have the
  // right size, so they get past a size check and need the contents looked at.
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
    // Sets the mode outright, so that the check at the end does not depend on the umask of the
    // test run. 0644 gives nobody else write access, so the refusal must come from the contents
    // and not from the permissions.
    ASSERT_EQ(chmod(state.c_str(), 0644), 0);
    Result result = run("pinhigh", {"5"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    // rfind at position 0 is a test for a prefix. The message goes on with a detail that differs
    // from case to case, so its start and its end are checked separately.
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
  // The target must keep its text: a tool that opened the state path in the ordinary way would
  // have followed the link and worked on this file.
  EXPECT_EQ(readfile(target), "precious\n");
}

TEST_F(Board, BadSettingIsAClearSetUpError) {
  // One item and then 1024 more make 1025. The first value stands at character 3 and each later
  // one two further on, so the last is at 3 + 2 * 1024 = 2051, the position in the expected error:
  // 1024 items are taken and the next is refused.
  std::string manyItems = "6=0";
  for (int i = 0; i < 1024; ++i)
    manyItems += ",1";
  struct SettingCase {
    Setting setting;
    std::string error;
  };
  // Positions count from 1 and point at the character that could not be used, or one past the end
  // when something is missing: "6" has one character and lacks its '=' at 2. In "6=1;6=0" the
  // repeated pin is the fifth character. 2147483648 is one more than a 32-bit int holds, and
  // 1000000001 one more than the longest delay.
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
    // Cuts the value short, since the script of 1025 items is 2051 characters long and would bury
    // the message of a failing case.
    SCOPED_TRACE(c.setting.name + "=" + c.setting.value.substr(0, 20));
    Result result = run("kelvaro", {"4", "5", "6"}, {c.setting});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "simboard: " + c.error + "\nkelvaro: GPIO set-up failed\n");
    // A refused setting must leave neither file behind. A board or an empty trace found here would
    // mean that set-up left something of itself after the error.
    EXPECT_FALSE(exists(trace));
    EXPECT_FALSE(exists(state));
  }
}

TEST_F(Board, TraceToStandardError) {
  Result result = run("pinhigh", {"5"}, {{"SIMBOARD_TRACE", "-"}});
  // Status 1 does not mean that the pin was left alone: pinhigh ends with 1 both here, where it
  // drove the pin, and after a failed set-up. The tests therefore tell the two apart by stderr,
  // the trace or the levels.
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            std::string(SETUP) + "pinMode 5 OUTPUT\ndigitalWrite 5 HIGH\n");
}

// Where the board lives by default.

TEST_F(Board, DefaultStateIsPrivateToTheUser) {
  std::string runtime = dir + "/run";
  ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
  // No SIMBOARD_STATE is named, so the tool has to choose the place itself: XDG_RUNTIME_DIR here,
  // and .local/state under HOME further down, where that variable is empty.
  Env xdg = {{"XDG_RUNTIME_DIR", runtime}, {"SIMBOARD_TRACE", trace}};
  EXPECT_EQ(finish(start("pinhigh", {"5"}, xdg)).status, 1);
  EXPECT_EQ(permissions(runtime + "/simboard.state"), 0600u);
  // Another user's umask does not widen it.
  std::string open = dir + "/open";
  ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
  // The function passed last runs in the child. With a umask of 0 no permission bit is taken away,
  // so the file is 0600 only if the tool asks for exactly that.
  EXPECT_EQ(finish(start("pinhigh", {"5"}, {{"XDG_RUNTIME_DIR", open}},
                         [] { umask(0); }))
                .status,
            1);
  EXPECT_EQ(permissions(open + "/simboard.state"), 0600u);
  EXPECT_EQ(permissions(runtime + "/simboard.state"), 0600u);

  // Any directory another user could write to is refused, and so is one of
  // another user's.
  struct DirectoryCase {
    const char *name;
    unsigned mode;
    bool foreign;
  };
  // The first four each give group or others a write bit, alone or together, and the sticky bit
  // does not excuse it. The last has a private mode but the wrong owner, so the owner must be
  // checked as well as the mode.
  const DirectoryCase directories[] = {
      {"sticky and open to all", 01777, false},
      {"group-writable", 0770, false},
      {"writable by the group alone", 0720, false},
      {"writable by others alone", 0702, false},
      {"another user's", 0700, true},
  };
  for (const DirectoryCase &c : directories) {
    SCOPED_TRACE(c.name);
    // Only root can give a directory away. This leaves out the one case and goes on, where
    // GTEST_SKIP would end the test and lose the checks under HOME that follow the loop.
    if (c.foreign && geteuid() != 0) {
      printf("[ SKIPPED  ] another user's directory: needs root\n");
      continue;
    }
    std::string shared = dir + "/shared";
    std::filesystem::remove_all(shared);
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    // mkdir filters its mode through the umask: with 022, a directory asked for as 0770 becomes
    // 0750 and the case would test nothing. chmod sets the bits as given.
    ASSERT_EQ(chmod(shared.c_str(), c.mode), 0);
    if (c.foreign) {
      ASSERT_EQ(chown(shared.c_str(), 65534, 65534), 0);
    }
    Result refused =
        finish(start("pinhigh", {"5"}, {{"XDG_RUNTIME_DIR", shared}}));
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "simboard: " + shared +
                               ": not a directory of this user's that only it "
                               "can write to\npinhigh: GPIO set-up failed\n");
    EXPECT_FALSE(exists(shared + "/simboard.state"));
  }

  std::string home = dir + "/home";
  ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
  // An empty XDG_RUNTIME_DIR must count as none at all, so that HOME is used. The home directory
  // is new and empty, so the tool also has to make .local/state itself, closed to others.
  Env homeOnly = {{"HOME", home}, {"XDG_RUNTIME_DIR", ""}};
  EXPECT_EQ(finish(start("pinhigh", {"5"}, homeOnly)).status, 1);
  EXPECT_EQ(permissions(home + "/.local/state"), 0700u);
  EXPECT_EQ(permissions(home + "/.local/state/simboard.state"), 0600u);
  // The same holds for the directory under HOME.
  ASSERT_EQ(unlink((home + "/.local/state/simboard.state").c_str()), 0);
  // The directory now exists already and is too open. The check must therefore cover a directory
  // that is found, not just one that the tool has made with the right mode.
  ASSERT_EQ(chmod((home + "/.local/state").c_str(), 0770), 0);
  Result refused = finish(start("pinhigh", {"5"}, homeOnly));
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "simboard: " + home +
                             "/.local/state: not a directory of this user's "
                             "that only it can write to\npinhigh: GPIO set-up "
                             "failed\n");
  EXPECT_FALSE(exists(home + "/.local/state/simboard.state"));
}

// A failing trace never changes the cycle.

const char CYCLE_PINS[] = "4 OUTPUT HIGH\n5 OUTPUT HIGH\n6 INPUT LOW\n";

// /dev/full can be opened but fails each write with "No space left on device", so set-up succeeds
// and the trouble starts at the first line. The whole of stderr is compared, so a second report
// would fail the test.
TEST_F(Board, TraceWriteErrorIsToldOnceAndTracingStops) {
  Result result =
      run("kelvaro", {"4", "5", "6"},
          {{"SIMBOARD_TRACE", "/dev/full"}, {"SIMBOARD_INPUT", "6=1"}});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "simboard: SIMBOARD_TRACE /dev/full: No space left on "
                        "device; tracing stopped\n");
  // Pin 6 is listed LOW although the script made it read HIGH: SIMBOARD_INPUT feeds the reads and
  // does not change the level stored in the board. A level given with simboard set is stored and
  // would show here.
  EXPECT_EQ(levels(), CYCLE_PINS);
}

TEST_F(Board, TraceSizeLimitEndsTheTraceOnAWholeLine) {
  // The lengths are 14, 17, 17, 16, 20, 19 and more. Five lines make 84 bytes and the sixth brings
  // them to 103, so a limit of 103 just lets "digitalWrite 5 LOW" in and 102 ends the trace at 84.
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
    // The board is made before the limit applies. A file size limit covers each file the child
    // writes, and one of about a hundred bytes would keep it from making a board at all.
    ASSERT_EQ(simboard({"reset"}).status, 0);
    Result result =
        run("kelvaro", {"4", "5", "6"}, {{"SIMBOARD_INPUT", "6=1"}}, [bytes] {
          // A write past this limit raises SIGXFSZ, whose default action ends the process. The
          // test expects the error text and a finished cycle instead, so the tool must outlive the
          // signal and see the failed write.
          struct rlimit limit = {bytes, bytes};
          setrlimit(RLIMIT_FSIZE, &limit);
        });
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "simboard: SIMBOARD_TRACE " + trace +
                              ": File too large; tracing stopped\n");
    std::string kept;
    // Stops at the first line that does not fit instead of trying the later ones. A shorter line
    // further on might fit, but a trace with a gap in it would be wrong.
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
  // Keeps everything read so far, so that text split over two reads is still found. No data yet
  // and no writer yet are treated alike, as a reason to wait, because the child may not have
  // opened the pipe. What is read here is used up and cannot be checked later.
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
  // Without O_NONBLOCK this open would wait for a writer that is started only afterwards.
  // O_CLOEXEC matters as much: a child that inherited the read end would be a reader of its own
  // pipe, and closing this one would not break it.
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  Started cycle =
      start("kelvaro", {"4", "5", "6"},
            with({{"SIMBOARD_TRACE", fifo}, {"SIMBOARD_READ_NS", "1000"}}));
  // This is the last line before the reads of the sense pin, so the cycle is now in its wait. At
  // 1000 ns a read, the budget of 20000001 reads lasts about 20 seconds, time enough for the steps
  // below.
  ASSERT_TRUE(awaitpipe(reader, "digitalWrite 5 LOW\n"));
  close(reader);
  // Makes the sense pin read HIGH, which ends the wait. The next lines of the trace then go to a
  // pipe without a reader, where SIGPIPE would by default end the process with the pulse line
  // still LOW.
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
        // The copy made by dup2 does not carry close-on-exec, so it stays open in the program as
        // its stderr. The child's copy of the read end must go, or the pipe would keep a reader
        // after the parent closes its own.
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
  // A non-blocking open for writing fails when the FIFO has no reader, so the read end has to be
  // opened first.
  int filler = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ASSERT_GE(filler, 0);
  const char block[4096] = {};
  // On Linux a write of 4096 bytes enters a pipe whole or not at all, and the pipe's capacity is a
  // multiple of that. When the loop ends there is no room left, not even for a short line.
  while (write(filler, block, sizeof block) > 0)
    ;
  Started cycle =
      start("kelvaro", {"4", "5", "6"},
            with({{"SIMBOARD_TRACE", fifo}, {"SIMBOARD_INPUT", "6=1"}}));
  Result result = finish(cycle, 30);
  close(filler);
  close(reader);
  // The eight lines are the set-up, three pinMode, two digitalWrite, the ten reads folded into one
  // line, and the last digitalWrite.
  EXPECT_EQ(result.status, 1);
  // Every line of the cycle was dropped, and that is told at the end.
  EXPECT_EQ(result.err, "simboard: SIMBOARD_TRACE " + fifo +
                            ": 8 lines dropped: the reader did not keep up\n");
  EXPECT_EQ(levels(), CYCLE_PINS);
}

// No file of the board's takes descriptor 0, 1 or 2.
TEST_F(Board, RefusalWithStandardErrorClosedLandsInNoFile) {
  const char *traces[] = {"", "trace"};
  for (const char *name : traces) {
    SCOPED_TRACE(std::string("trace '") + name + "'");
    writefile(state, "my notes\n");
    std::string path = name[0] != '\0' ? dir + "/" + name : "";
    // A new descriptor takes the lowest free number. With stderr closed, the first file the tool
    // opens could become descriptor 2, and the refusal it prints would then be written into that
    // file. The empty path turns the trace off, so the state file is tried alone as well.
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
  // The limit is less than a whole board, so the write breaks off part of the way. What was
  // written must not stay behind as the state file.
  Result result = run("pinhigh", {"5"}, {}, [] {
    struct rlimit limit = {500, 500};
    setrlimit(RLIMIT_FSIZE, &limit);
  });
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "simboard: " + state +
                            ": File too large\npinhigh: GPIO set-up failed\n");
  EXPECT_FALSE(exists(state));
  // Looks for leftovers under any name that starts with the board's own, such as one with a suffix
  // for a file still being written.
  for (const auto &entry : std::filesystem::directory_iterator(dir))
    EXPECT_EQ(entry.path().filename().string().rfind("board.state", 0),
              std::string::npos)
        << entry.path();
  // The same command without the limit must work at once, so the failed attempt has left nothing
  // that stands in its way.
  EXPECT_EQ(run("pinhigh", {"5"}).status, 1);
  EXPECT_EQ(levels(), "5 OUTPUT HIGH\n");
}

TEST_F(Board, PseudoFileIsNoBoard) {
  // Files under /proc report a size of 0 although reading them gives text, which is why the
  // message speaks of 0 bytes. The size reported for the open file is enough to refuse it.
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
    // The board holds pin 5 HIGH and pinlow would make it LOW, so unchanged bytes show two things:
    // the output was not opened in a way that empties the file, and the pin was not driven.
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
  // Three ways to fail at different points: set-up told to fail, a script that cannot be read, and
  // a state path that is a directory. Whichever comes first, neither output may have been emptied
  // by then.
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

// The longest read delay still lets a signal end the wait: kelvaro holds
// the signal back, and the board's reads stop sleeping while it is pending.
TEST_F(Board, LongestReadDelayEndsOnASignal) {
  // With a read each second and nothing to make the sense settle, the budget would last for
  // months. Ending within the 10 seconds given to finish, and with the pulse line HIGH again, is
  // possible only if the pending signal cuts the sleeps short.
  Started cycle = start("kelvaro", {"4", "5", "6"},
                        with({{"SIMBOARD_READ_NS", "1000000000"}}));
  ASSERT_TRUE(awaittext("digitalWrite 5 LOW\n"));
  kill(cycle.pid, SIGINT);
  Result result = finish(cycle, 10);
  EXPECT_EQ(result.signal, SIGINT);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(levels(), CYCLE_PINS);

  // So does one the program holds blocked, to look for it between reads;
  // here the mask comes from the parent.
  unlink(trace.c_str());
  // The trace was removed first, because the line awaited below is also in the trace of the first
  // cycle and would be found too early. The script holds the sense LOW for 100 reads, over 100
  // seconds at this delay, against the 10 that finish allows.
  Started held = start("kelvaro", {"4", "5", "6"},
                       with({{"SIMBOARD_READ_NS", "1000000000"},
                             {"SIMBOARD_INPUT", "6=0*100,1"}}),
                       [] {
                         // A signal mask survives exec, so the program starts with SIGTERM already
                         // blocked. The signal then stays pending and interrupts no sleep by
                         // itself.
                         sigset_t term;
                         sigemptyset(&term);
                         sigaddset(&term, SIGTERM);
                         sigprocmask(SIG_BLOCK, &term, nullptr);
                       });
  ASSERT_TRUE(awaittext("digitalWrite 5 LOW\n"));
  kill(held.pid, SIGTERM);
  result = finish(held, 10);
  // Both ends are right. The process may die of SIGTERM, or finish its cycle with exit 1 if the
  // signal is still blocked at the end. The levels below must be the same either way.
  EXPECT_TRUE(result.signal == SIGTERM || result.status == 1)
      << result.status << " " << result.signal;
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
  // The other user needs to pass through the directory to reach both the board and the copied
  // program. The board itself becomes read-only, so a show that opened it for writing would fail.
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
        // The group goes first: once the user is no longer root, setgid would be refused. _exit
        // keeps the child from running the command as root when either call fails, and leaves out
        // the exit handlers it shares with the test program.
        if (setgid(65534) != 0 || setuid(65534) != 0)
          _exit(126);
      }));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, "5 INPUT HIGH  BCM24  header 18  pull-down\n");
}

// Where each line of a 40-pin board (Pi 2 and later) lies, written from the
// header outwards: header pin, BCM line, wiringPi pin. BCM28-31 are on no
// header pin.
struct HeaderPlace {
  // 0 marks a line that is on no header pin.
  int header;
  int bcm;
  int pin;
};
// For example {18, 24, 5}: header pin 18 carries BCM24, which is wiringPi pin 5, so show prints
// "BCM24  header 18" for pin 5. Each of the pins 0 to 31 must appear exactly once; the tests that
// use the table rely on it.
const HeaderPlace HEADER[] = {
    {3, 2, 8},    {5, 3, 9},    {7, 4, 7},    {8, 14, 15},  {10, 15, 16},
    {11, 17, 0},  {12, 18, 1},  {13, 27, 2},  {15, 22, 3},  {16, 23, 4},
    {18, 24, 5},  {19, 10, 12}, {21, 9, 13},  {22, 25, 6},  {23, 11, 14},
    {24, 8, 10},  {26, 7, 11},  {27, 0, 30},  {28, 1, 31},  {29, 5, 21},
    {31, 6, 22},  {32, 12, 26}, {33, 13, 23}, {35, 19, 24}, {36, 16, 27},
    {37, 26, 25}, {38, 20, 28}, {40, 21, 29}, {0, 28, 17},  {0, 29, 18},
    {0, 30, 19},  {0, 31, 20},
};

// A line comes out of reset with a pull-up on BCM0-8 and a pull-down on the
// rest (BCM283x and BCM2711).
bool pulledup(const HeaderPlace &place) {
  // The rule goes by the BCM number, not by the pin: pin 7 is BCM4 and pulled up, pin 5 is BCM24
  // and pulled down.
  return place.bcm <= 8;
}

// show tells where each pin lies on a 40-pin board and which pull it has,
// so that a user can wire the turnstile from it; pins a board has no line
// for come last, marked.
TEST_F(Board, ShowGivesEachPinsPlaceOnABoard) {
  ASSERT_EQ(sizeof HEADER / sizeof HEADER[0], 32u);
  std::string rows[32];
  for (const HeaderPlace &place : HEADER) {
    // Refuses a pin outside the array and a row filled twice. Together with the count of 32
    // entries above, this proves that each row is filled and none is compared while empty.
    ASSERT_TRUE(place.pin >= 0 && place.pin < 32 && rows[place.pin].empty());
    rows[place.pin] =
        std::to_string(place.pin) + " INPUT HIGH  BCM" +
        std::to_string(place.bcm) +
        (place.header != 0 ? "  header " + std::to_string(place.header)
                           : std::string("  no header pin")) +
        (pulledup(place) ? "  pull-up" : "  pull-down") + "\n";
  }
  std::string expected;
  // show without a pin leaves out the pins nobody has touched, so each is set first. The rows are
  // joined in the order of the pins, which is the order show must keep.
  for (int pin = 0; pin < 32; ++pin) {
    ASSERT_EQ(simboard({"set", std::to_string(pin), "1"}).status, 0);
    expected += rows[pin];
  }
  for (const char *pin : {"32", "63"}) {
    ASSERT_EQ(simboard({"set", pin, "1"}).status, 0);
    expected += std::string(pin) + " INPUT HIGH  no GPIO line on a board\n";
  }
  EXPECT_EQ(board(), expected);
}

// Every call on a pin with no line on a board is marked in the trace.
TEST_F(Board, CallsOnAPinWithNoLineAreMarked) {
  // The script makes pin 63 read HIGH, so the sense settles after ten reads. Those are one line in
  // the trace and carry one mark, while pin 4, which has a line, carries none.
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
    // The drawing is compared byte for byte with the text file that lies beside each recording, so
    // a change in how waves are drawn needs those files changed too.
    Result result = simboard({"wave", waveforms + recording + ".vcd"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, readfile(waveforms + recording + ".txt"));
  }
}

// Each change the tools must not let through: the board unchanged, one line
// on stderr.

// A new board, and a reset one, are as a board at power-on: every pin an
// untouched input, pins 0-31 reading their pull and 32-63 LOW.
TEST_F(Board, ResetPowersEveryPinOnAsAnInputReadingItsPull) {
  // Built by hand as the expected bytes. A pin record of all zeros is an untouched input reading
  // LOW, so only the pulled-up lines need a level.
  BoardState poweredOn = {};
  memcpy(poweredOn.magic, "SIMBOARD", sizeof poweredOn.magic);
  poweredOn.version = BOARD_VERSION;
  poweredOn.pinCount = BOARD_PINS;
  for (const HeaderPlace &place : HEADER)
    poweredOn.pins[place.pin].level = pulledup(place) ? 1 : 0;
  const std::string expected(reinterpret_cast<const char *>(&poweredOn),
                             sizeof poweredOn);

  // A board is made here by a command that has to touch a pin. Pin 63 is taken because its record
  // at power-on is all zeros and can be put back without knowing what else set stores.
  ASSERT_EQ(simboard({"set", "63", "0"}).status, 0);
  std::string fresh = readfile(state);
  // Wipes the record of pin 63 in the copy. The length stays the same, so every other byte is
  // still compared in its place.
  fresh.replace(offsetof(BoardState, pins) + 63 * sizeof(BoardPin),
                sizeof(BoardPin), std::string(sizeof(BoardPin), '\0'));
  EXPECT_EQ(fresh, expected);

  // Leaves traces of each kind before the reset: outputs, a scripted input, a pin driven LOW by a
  // tool and one driven by hand.
  ASSERT_EQ(run("kelvaro", {"4", "5", "6"}, {{"SIMBOARD_INPUT", "6=1"}}).status,
            1);
  ASSERT_EQ(run("pinlow", {"7"}).status, 1);
  ASSERT_EQ(simboard({"set", "63", "1"}).status, 0);
  ASSERT_NE(board(), "");
  Result result = simboard({"reset"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(readfile(state), expected);
  EXPECT_EQ(board(), "");
}

// An untouched input reads its pull until something drives it: the pulse
// line, pulled down, reads LOW (open) until pinhigh; BCM4, pulled up, reads
// HIGH until simboard set drives it LOW.
TEST_F(Board, UntouchedInputReadsItsPullUntilDriven) {
  ASSERT_EQ(simboard({"reset"}).status, 0);
  struct ShowCase {
    std::string pin;
    std::string line;
  };
  // Covers both pulls, each with and without a header pin, and a pin that has no line. Naming a
  // pin makes show print it even when untouched; without a name it prints none of these, as the
  // check after the loop expects.
  const ShowCase untouched[] = {
      {"5", "5 INPUT LOW  BCM24  header 18  pull-down\n"},
      {"7", "7 INPUT HIGH  BCM4  header 7  pull-up\n"},
      {"17", "17 INPUT LOW  BCM28  no header pin  pull-down\n"},
      {"30", "30 INPUT HIGH  BCM0  header 27  pull-up\n"},
      {"40", "40 INPUT LOW  no GPIO line on a board\n"},
  };
  for (const ShowCase &c : untouched) {
    SCOPED_TRACE(c.pin);
    Result shown = simboard({"show", c.pin});
    EXPECT_EQ(shown.status, 0);
    EXPECT_EQ(shown.err, "");
    EXPECT_EQ(shown.out, c.line);
  }
  EXPECT_EQ(board(), "");

  // A sense line on the pulled-up pin settles at once; the pulled-down one
  // spends the budget.
  EXPECT_EQ(run("kelvaro", {"4", "5", "7"}).status, 1);
  EXPECT_EQ(traced(), cycle("4", "5", "7", "digitalRead 7 HIGH x10\n"));
  ASSERT_EQ(simboard({"reset"}).status, 0);
  // The trace file is added to, not replaced. Without this, the comparison below would find the
  // lines of the first cycle as well.
  unlink(trace.c_str());
  EXPECT_EQ(run("kelvaro", {"4", "5", "6"}).status, 1);
  EXPECT_EQ(traced(), cycle("4", "5", "6", "digitalRead 6 LOW x20000001\n"));

  ASSERT_EQ(simboard({"reset"}).status, 0);
  ASSERT_EQ(run("pinhigh", {"5"}).status, 1);
  EXPECT_EQ(simboard({"show", "5"}).out,
            "5 OUTPUT HIGH  BCM24  header 18  pull-down\n");
  // LOW is the opposite of this pin's pull, so the line shown below proves that a driven level
  // wins while the pull is still named.
  ASSERT_EQ(simboard({"set", "7", "0"}).status, 0);
  EXPECT_EQ(simboard({"show", "7"}).out,
            "7 INPUT LOW  BCM4  header 7  pull-up\n");
  unlink(trace.c_str());
  // The roles move: pin 6 is now the pulse line and pin 7 the sense. Making pin 7 an input must
  // not bring its pull back over the level set by hand; if it did, the sense would settle after
  // ten reads instead of spending its budget.
  EXPECT_EQ(run("kelvaro", {"4", "6", "7"}).status, 1);
  EXPECT_EQ(traced(), cycle("4", "6", "7", "digitalRead 7 LOW x20000001\n"));
}

// Printed with status 2 when the number of arguments is wrong. A value that cannot be used gives
// status 1 and a single line naming it.
const char USAGE[] = "usage: simboard show [PIN]\n"
                     "       simboard set PIN 0|1\n"
                     "       simboard reset\n"
                     "       simboard wave FILE.vcd\n";

TEST_F(Board, SetTakesOnlyAPinAndALevel) {
  ASSERT_EQ(simboard({"set", "5", "1"}).status, 0);
  const std::string before = readfile(state);
  struct SetCase {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  std::vector<SetCase> cases;
  // Many of these would pass a lenient conversion: strtol skips the space in " 1", takes the sign
  // of "+1", reads "007" as 7 and stops after the 6 of "6a". A pin must be plain digits without
  // leading zeros or anything around them.
  for (const char *pin : {"64", "99", "100", "-1", "", "a", "+1", " 1", "1 ",
                          "0x1", "007", "6a", "1e1"})
    cases.push_back(
        {{"set", pin, "1"},
         1,
         std::string("simboard: pin must be 0 to 63, not '") + pin + "'\n"});
  for (const char *level :
       {"2", "-1", "", "01", "1 ", " 0", "true", "10", "0x0", "+1"})
    cases.push_back(
        {{"set", "5", level},
         1,
         std::string("simboard: level must be 0 or 1, not '") + level + "'\n"});
  cases.push_back({{"set"}, 2, USAGE});
  cases.push_back({{"set", "5"}, 2, USAGE});
  cases.push_back({{"set", "5", "0", "1"}, 2, USAGE});
  cases.push_back({{"reset", "5"}, 2, USAGE});
  cases.push_back({{"show", "5", "6"}, 2, USAGE});
  for (const char *pin : {"64", "-1", "", "a", " 5", "007", "5x"})
    cases.push_back(
        {{"show", pin},
         1,
         std::string("simboard: pin must be 0 to 63, not '") + pin + "'\n"});
  for (const SetCase &c : cases) {
    SCOPED_TRACE("'" + c.args[c.args.size() - 1] + "' of " +
                 std::to_string(c.args.size()));
    Result result = simboard(c.args);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(readfile(state), before);
  }
  // The edges that are pins and levels.
  ASSERT_EQ(simboard({"set", "0", "1"}).status, 0);
  ASSERT_EQ(simboard({"set", "63", "1"}).status, 0);
  ASSERT_EQ(simboard({"set", "5", "0"}).status, 0);
  // Pin 5 is listed although LOW is also its pull: it has been set, so it is no longer untouched.
  EXPECT_EQ(levels(), "0 INPUT HIGH\n5 INPUT LOW\n63 INPUT HIGH\n");
}

// A sense pin below 0 is an unknown pin, as one above 63 is: it reads LOW
// and touches no pin.
TEST_F(Board, NegativeSensePinIsAnUnknownPin) {
  std::string dump = dir + "/cycle.vcd";
  // Pins 0 and 63 are scripted HIGH as a trap. If -1 were raised to 0, or cut to its low six bits
  // and so became 63, the sense would read HIGH and settle after ten reads.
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

// The board's delays.

double secondssince(std::chrono::steady_clock::time_point begin) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin)
      .count();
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
  // In the first case the sense never settles: 20000001 reads of 100 ns make two seconds. In the
  // second, 2990 LOW reads and the ten HIGH ones that settle it make the 3000 reads, and the upper
  // bound of 0.75 s lies below what a delay counted from each read would take.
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
  // 90 LOW reads and ten HIGH ones at 3 ms each make 0.3 s. A wait that kept the processor busy
  // would use about as much processor time, twice what is allowed below.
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

// Output that nobody reads, and files of other users.

// Fills a pipe or a socket until a write would block, then leaves it
// blocking, as a stalled reader leaves a shell's stderr.
void fill(int fd) {
  // These flags belong to the open file and are shared by every duplicate of the descriptor,
  // including the one that becomes the child's stderr. They are kept here and put back below;
  // otherwise the child would get a non-blocking stderr and the test would not show what a
  // blocking one does.
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  const char block[4096] = {};
  while (write(fd, block, sizeof block) > 0)
    ;
  fcntl(fd, F_SETFL, flags);
}

// Waits until the board lists text.
bool awaitboard(const std::function<std::string()> &shown,
                const std::string &text) {
  // Takes a function because the board must be read afresh on each turn. The text has to match the
  // whole listing, so a state passed through on the way does not count.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    if (shown() == text)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// The levels while kelvaro waits for the sense: the pulse line is LOW, between its two writes. It
// is the only line that differs from CYCLE_PINS, so the two show whether a cycle was brought to
// its end.
const char WAITING_PINS[] = "4 OUTPUT HIGH\n5 OUTPUT LOW\n6 INPUT LOW\n";

// A stderr nobody reads, with the trace on it, holds neither the cycle nor
// a signal, nor the exit, where the dropped lines are told.
TEST_F(Board, StalledStandardErrorHoldsNoCycleNorSignal) {
  for (bool socket : {false, true})
    for (bool signalled : {true, false}) {
      SCOPED_TRACE(std::string(socket ? "a socket" : "a pipe") +
                   (signalled ? ", SIGTERM mid-wait" : ", a settled sense"));
      // Starts each round from untouched pins. Otherwise the levels left by the round before could
      // pass for the result of this one.
      ASSERT_EQ(simboard({"reset"}).status, 0);
      int ends[2];
      ASSERT_EQ(socket
                    ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends)
                    : pipe2(ends, O_CLOEXEC),
                0);
      fill(ends[1]);
      int writer = ends[1];
      Started cycle = start("kelvaro", {"4", "5", "6"},
                            with({{"SIMBOARD_TRACE", "-"},
                                  {"SIMBOARD_READ_NS", signalled ? "1000" : ""},
                                  {"SIMBOARD_INPUT", signalled ? "" : "6=1"}}),
                            [writer] { dup2(writer, STDERR_FILENO); });
      close(writer);
      if (signalled) {
        // The trace goes to the stalled stderr and cannot be awaited there, so the board itself
        // tells when the wait has begun. The signal must not come earlier, or it would not test
        // the wait.
        EXPECT_TRUE(awaitboard([this] { return levels(); }, WAITING_PINS));
        kill(cycle.pid, SIGTERM);
      }
      Result result = finish(cycle, 10);
      // The read end stays open until the child has ended. Closed earlier, it would turn a stalled
      // reader into a missing one, where writes fail at once instead of blocking.
      close(ends[0]);
      // Ended by the signal, or exit 1: the pulse line is HIGH either way.
      EXPECT_TRUE(result.signal == (signalled ? SIGTERM : 0) ||
                  result.status == 1)
          << result.status << " " << result.signal;
      EXPECT_EQ(levels(), CYCLE_PINS);
    }
}

// Lists the names in the directory that no test run is expected to leave, and is empty when there
// are none. A test that puts further files there must not use it without adding their names.
std::string strays(const std::string &dir) {
  std::string found;
  for (const auto &entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name != "board.state" && name != "trace" && name.rfind("out", 0) != 0 &&
        name.rfind("err", 0) != 0)
      found += name + " ";
  }
  return found;
}

// A new board leaves no file but itself, however set-up ends.
TEST_F(Board, NewBoardLeavesNoTemporaryFile) {
  // Too few descriptors, with stdin open or closed: a new file then takes
  // descriptor 0, and cannot be moved above 2.
  const rlim_t descriptors[] = {3, 4, 5};
  for (rlim_t files : descriptors)
    for (bool closed : {false, true}) {
      SCOPED_TRACE(std::to_string(files) + " descriptors" +
                   (closed ? ", stdin closed" : ""));
      const char *sanitized = getenv("KELVARO_SANITIZED");
      if (closed && sanitized != nullptr && strcmp(sanitized, "1") == 0) {
        printf("[ SKIPPED  ] %d descriptors, stdin closed: the sanitizer's "
               "runtime never gets to main there\n",
               (int)files);
        continue;
      }
      unlink(state.c_str());
      // The result is not looked at: with so few descriptors the tool may succeed or fail. What
      // must hold in both cases is that no other file is left and that a board, if there is one,
      // has its full size.
      run("pinhigh", {"5"}, {{"SIMBOARD_TRACE", ""}}, [files, closed] {
        if (closed)
          close(STDIN_FILENO);
        struct rlimit limit = {files, files};
        setrlimit(RLIMIT_NOFILE, &limit);
      });
      EXPECT_EQ(strays(dir), "");
      EXPECT_TRUE(!exists(state) ||
                  readfile(state).size() == sizeof(BoardState));
    }
  // Killed at any moment of its set-up.
  for (int round = 0; round < 100; ++round) {
    unlink(state.c_str());
    Started child = start("pinhigh", {"5"}, {{"SIMBOARD_STATE", state}});
    // Spreads the kill over the first 3 ms in steps of 37 microseconds. Round 81 waits 2997 and
    // round 82 starts over at 34, so the second sweep falls on other moments than the first.
    std::this_thread::sleep_for(std::chrono::microseconds(round * 37 % 3000));
    kill(child.pid, SIGKILL);
    finish(child);
    ASSERT_EQ(strays(dir), "") << "round " << round;
    ASSERT_TRUE(!exists(state) || readfile(state).size() == sizeof(BoardState))
        << "round " << round;
  }
}

TEST_F(Board, BoardOthersCouldChangeIsRefused) {
  ASSERT_EQ(simboard({"set", "5", "1"}).status, 0);
  const std::string before = readfile(state);
  struct OwnerCase {
    unsigned mode;
    // 0 stands for the user running the test, not for root; it is replaced by geteuid() where the
    // owner is set.
    uid_t owner;
    const char *why;
  };
  std::vector<OwnerCase> cases = {
      {0620, 0, "writable by group or others"},
      {0602, 0, "writable by group or others"},
      {0666, 0, "writable by group or others"},
  };
  if (geteuid() == 0)
    cases.push_back({0600, 65534, "owned by another user"});
  else
    printf("[ SKIPPED  ] a board of another user's: needs root\n");
  struct ToolCase {
    const char *program;
    std::vector<std::string> args;
  };
  const ToolCase programs[] = {
      {"pinhigh", {"5"}},
      {"kelvaro", {"4", "5", "6"}},
  };
  for (const OwnerCase &c : cases) {
    // The mode is printed in decimal, so 0620 shows up as 400 in a failure.
    SCOPED_TRACE(c.why + std::string(" ") + std::to_string(c.mode));
    ASSERT_EQ(chmod(state.c_str(), c.mode), 0);
    // A group of -1 leaves the group as it is. The call is made for each case, so the owner is set
    // afresh and does not depend on the case before.
    ASSERT_EQ(
        chown(state.c_str(), c.owner == 0 ? geteuid() : c.owner, (gid_t)-1), 0);
    const std::string refusal =
        "simboard: " + state + ": " + c.why + "; left as it is\n";
    for (const ToolCase &program : programs) {
      Result result = run(program.program, program.args);
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.err,
                refusal + program.program + ": GPIO set-up failed\n");
      EXPECT_FALSE(exists(trace));
    }
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"set", "5", "0"},
          std::vector<std::string>{"reset"}}) {
      Result result = simboard(args);
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.err, refusal);
    }
    EXPECT_EQ(readfile(state), before);
    EXPECT_EQ(permissions(state), c.mode);
    // A look changes nothing, so it is allowed.
    EXPECT_EQ(levels(), "5 INPUT HIGH\n");
  }
}

// As the kernel's protected_symlinks and protected_regular would, whatever
// their setting.
TEST_F(Board, OtherUsersOutputsInAStickyDirectoryAreRefused) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root, to make files of another user's";
  std::string sticky = dir + "/sticky";
  ASSERT_EQ(mkdir(sticky.c_str(), 0700), 0);
  ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
  std::string precious = dir + "/precious";
  writefile(precious, "precious\n");
  std::string link = sticky + "/link";
  std::string file = sticky + "/file";
  std::string linkdir = sticky + "/dir";
  ASSERT_EQ(symlink(precious.c_str(), link.c_str()), 0);
  ASSERT_EQ(symlink(dir.c_str(), linkdir.c_str()), 0);
  writefile(file, "theirs\n");
  // lchown changes the link itself. chown would follow it and give away the file or the directory
  // it points to, and the links would still be the test user's own.
  ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0);
  ASSERT_EQ(lchown(linkdir.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
  struct OutputCase {
    std::string path;
    std::string why;
  };
  // The link is tried as the last part of the path and in the middle of it. In the second case the
  // message must name the link and not the whole path, so each part of the path has to be looked
  // at in turn.
  const OutputCase cases[] = {
      {link, link + " is another user's symbolic link in a sticky "
                    "directory; not followed"},
      {linkdir + "/new", linkdir + " is another user's symbolic link in a "
                                   "sticky directory; not followed"},
      {file, "another user's file in a sticky directory; left as it is"},
  };
  for (const char *output : {"SIMBOARD_TRACE", "SIMBOARD_VCD"}) {
    for (const OutputCase &c : cases) {
      SCOPED_TRACE(std::string(output) + " " + c.path);
      Result result = run("pinhigh", {"5"}, {{output, c.path}});
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.err, "simboard: " + std::string(output) + " " + c.path +
                                ": " + c.why +
                                "\npinhigh: GPIO set-up failed\n");
      EXPECT_EQ(readfile(precious), "precious\n");
      EXPECT_EQ(readfile(file), "theirs\n");
      EXPECT_FALSE(exists(dir + "/new"));
      EXPECT_FALSE(exists(trace));
    }
  }
  // A link of one's own is followed, and a file of one's own is used.
  std::string mine = sticky + "/mine";
  ASSERT_EQ(symlink(precious.c_str(), mine.c_str()), 0);
  Result followed = run("pinhigh", {"5"}, {{"SIMBOARD_TRACE", mine}});
  EXPECT_EQ(followed.status, 1);
  EXPECT_EQ(followed.err, "");
  // The trace is added after what the file already held, here through the link.
  EXPECT_EQ(readfile(precious), "precious\n" + std::string(SETUP) +
                                    "pinMode 5 OUTPUT\ndigitalWrite 5 HIGH\n");
}

// The standard files stay allowed, and two outputs may share a device.
TEST_F(Board, OutputsMayBeTheStandardFiles) {
  const std::string calls =
      std::string(SETUP) + "pinMode 5 OUTPUT\ndigitalWrite 5 HIGH\n";
  struct StandardCase {
    Env settings;
    std::string out;
    std::string err;
  };
  // A trace on stdout must arrive there and leave stderr empty. In the last case both outputs are
  // the same device, which is allowed, while the same regular file for both is refused in the test
  // after this one.
  const StandardCase cases[] = {
      {{{"SIMBOARD_TRACE", "-"}}, "", calls},
      {{{"SIMBOARD_TRACE", "/dev/stderr"}}, "", calls},
      {{{"SIMBOARD_TRACE", "/dev/stdout"}}, calls, ""},
      {{{"SIMBOARD_TRACE", "/dev/null"}, {"SIMBOARD_VCD", "/dev/null"}},
       "",
       ""},
  };
  for (const StandardCase &c : cases) {
    SCOPED_TRACE(c.settings[0].value);
    Result result = run("pinhigh", {"5"}, c.settings);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
  Result dumped = run("pinhigh", {"5"}, {{"SIMBOARD_VCD", "/dev/stdout"}});
  EXPECT_EQ(dumped.err, "");
  EXPECT_EQ(dumped.out.rfind("$version simboard $end\n", 0), 0u) << dumped.out;
}

TEST_F(Board, TraceAndWaveformAsOneFileAreRefused) {
  writefile(trace, "old\n");
  std::string other = dir + "/other";
  // A hard link gives the same file a second name. Comparing the two paths would miss it, so the
  // tool has to compare the files themselves.
  ASSERT_EQ(link(trace.c_str(), other.c_str()), 0);
  for (const std::string &dump : {trace, other}) {
    SCOPED_TRACE(dump);
    Result result = run("pinhigh", {"5"}, {{"SIMBOARD_VCD", dump}});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "simboard: SIMBOARD_VCD " + dump +
                              ": is the SIMBOARD_TRACE file too\n"
                              "pinhigh: GPIO set-up failed\n");
    EXPECT_EQ(traced(), "old\n");
  }
  // A trace that set-up made is taken back when the waveform is refused.
  unlink(trace.c_str());
  Result result = run("pinhigh", {"5"}, {{"SIMBOARD_VCD", dir}});
  EXPECT_EQ(result.status, 1);
  EXPECT_FALSE(exists(trace));
}

// The waveform.

std::string drain(int fd) {
  // Reads to the end of the data, which comes only when no process holds the write end any more. A
  // caller must therefore close its own copy first, or this lasts until the deadline.
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    struct pollfd ready = {fd, POLLIN, 0};
    // Waits at most 100 ms at a time, so that the deadline is looked at even while the pipe stays
    // silent.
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
  // The script has 1 + 2 * 400 + 1 = 802 items, below the 1024 allowed. HIGH never lasts for two
  // reads until the last item, whose value then holds, so the sense settles only after all the
  // changes.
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
  // A board still fits under 1024 bytes, so set-up succeeds and the waveform is the file that
  // grows too large. The trace is turned off below, so that it cannot meet the limit as well.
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
  // A pipe has no size: all of it arrives.
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  Env toPipe = busy;
  toPipe.push_back({"SIMBOARD_VCD", "/dev/stdout"});
  int writer = ends[1];
  Started cycle =
      start("kelvaro", {"4", "5", "6"}, with(toPipe), [limit, writer] {
        limit();
        dup2(writer, STDOUT_FILENO);
      });
  // The child has its own copy by now. While the parent held this one, drain would never see the
  // end of the pipe.
  close(writer);
  std::string dumped = drain(ends[0]);
  close(ends[0]);
  Result whole = finish(cycle);
  EXPECT_EQ(whole.status, 1);
  EXPECT_EQ(whole.err, "");
  // "'" is the sense pin's id in the dump. It rises 400 times in the pairs and once more at the
  // end, 401 in all. The LOW lines are the first value and the 400 falls, 401 as well.
  EXPECT_EQ(countlines(dumped, "1'"), 401) << dumped.substr(0, 400);
  EXPECT_EQ(countlines(dumped, "0'"), 401);
  EXPECT_EQ(dumped.rfind("$version simboard $end\n", 0), 0u);
}

// What nothing runs after, SIGKILL or a death by a signal, finds the dump
// whole: it is brought up to date at each change.
TEST_F(Board, WaveformIsWholeWheneverTheProcessEnds) {
  std::string dump = dir + "/cycle.vcd";
  // Leaves the pulse line HIGH in the board before the cycle starts, so that its fall can be seen
  // in the dump.
  ASSERT_EQ(run("pinhigh", {"5"}).status, 1);
  Started killed = startwaiting({{"SIMBOARD_VCD", dump}});
  ASSERT_TRUE(awaitboard([this] { return levels(); }, WAITING_PINS));
  kill(killed.pid, SIGKILL);
  EXPECT_EQ(finish(killed).signal, SIGKILL);
  Result drawn = simboard({"wave", dump});
  EXPECT_EQ(drawn.status, 0);
  EXPECT_EQ(drawn.err, "");
  // Each step is three columns wide. Pin 4 is known from the second step, when it becomes an
  // output, and pin 5 from the third, already HIGH. Then pin 4 rises, pin 5 falls, and the first
  // read makes pin 6 known in the sixth step.
  const std::string rows = "pin4  xxx______/‾‾‾‾‾‾‾‾\n"
                           "pin5  xxxxxx‾‾‾‾‾‾\\_____\n"
                           "pin6  xxxxxxxxxxxxxxx___\n"
                           "      6 steps, one per timestamp, from 0 ns to ";
  EXPECT_EQ(drawn.out.substr(0, rows.size()), rows) << drawn.out;

  // The killed process left the pulse line LOW in the board. It is raised again so that the second
  // dump shows a fall too.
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
  // The minimum keeps substr within range when the trace is shorter than the line looked for; the
  // comparison then fails with a message instead of an exception.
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
  // The overline takes three bytes in UTF-8, so the last six bytes are the last two columns of the
  // row.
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
  // A result of 0 means that the pipe is empty and has no writer left. Had any part of the dump
  // been sent, it would be read here; -1 would mean that some process still held the write end.
  EXPECT_EQ(read(reader, &byte, 1), 0);
  close(reader);
}

TEST_F(Board, ShowAndWaveToAFullDiskSayWhy) {
  const char *source = getenv("KELVARO_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  ASSERT_EQ(simboard({"set", "5", "1"}).status, 0);
  const std::vector<std::string> commands[] = {
      {"show"},
      {"wave", std::string(source) + "/tests/waveforms/settled.vcd"},
  };
  for (const std::vector<std::string> &args : commands) {
    SCOPED_TRACE(args[0]);
    Result result =
        finish(start("simboard", args, {{"SIMBOARD_STATE", state}}, [] {
          // Opening /dev/full works and writing to it fails, so the tool learns of the error only
          // if it checks its output after printing.
          int full = open("/dev/full", O_WRONLY);
          dup2(full, STDOUT_FILENO);
        }));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "simboard: stdout: No space left on device\n");
  }
}

// A dump of one wire, a, with the given changes.
std::string onewire(const std::string &id, const std::string &changes) {
  // The id and the changes go in unchecked, which lets the tests below build dumps with overlong
  // ids, bad timestamps or changes of other wires.
  return "$timescale 1ns $end\n$scope module board $end\n$var wire 1 " + id +
         " a $end\n$upscope $end\n$enddefinitions $end\n" + changes;
}

// A dump of count wires, each HIGH at 1 ns.
std::string manywires(int count) {
  std::string dump = "$scope module board $end\n";
  for (int wire = 0; wire < count; ++wire)
    dump += "$var wire 1 w" + std::to_string(wire) + " pin" +
            std::to_string(wire) + " $end\n";
  dump += "$upscope $end\n$enddefinitions $end\n#1\n";
  for (int wire = 0; wire < count; ++wire)
    dump += "1w" + std::to_string(wire) + "\n";
  return dump;
}

// One change for each timestamp from 0 to count - 1, HIGH at the even ones and LOW at the odd
// ones, so that each step has an edge to draw.
std::string steps(int count) {
  std::string changes;
  for (int step = 0; step < count; ++step)
    changes +=
        "#" + std::to_string(step) + "\n" + (step % 2 == 0 ? "1!\n" : "0!\n");
  return changes;
}

// The diagram of steps(count): HIGH, then a fall and a rise in turn.
std::string stepsdrawn(int count) {
  // The first step has no edge before it; each later one starts with its edge and adds two columns
  // of the new level. Three steps give "‾‾‾\__/‾‾" after the name.
  std::string row = "a  ‾‾‾";
  for (int step = 1; step < count; ++step)
    row += step % 2 == 1 ? "\\__" : "/‾‾";
  return row + "\n   " + std::to_string(count) +
         " steps, one per timestamp, from 0 ns to " +
         std::to_string(count - 1) + " ns\n";
}

std::string wiresdrawn(int count) {
  std::string drawing;
  for (int wire = 0; wire < count; ++wire) {
    // Names are padded to the five characters of the longest, "pin63", and followed by two spaces.
    // The last line is indented by the same seven columns.
    std::string name = "pin" + std::to_string(wire);
    drawing += name + std::string(5 - name.size(), ' ') + "  ‾‾‾\n";
  }
  return drawing + "       1 steps, one per timestamp, from 1 ns to 1 ns\n";
}

TEST_F(Board, WaveDrawsWhatItCan) {
  struct DrawCase {
    const char *name;
    std::string dump;
    std::string drawing;
  };
  // The 64 steps and 64 wires are the largest that are drawn; the next test has 65 of each
  // refused. 18446744073709551615 is the largest 64-bit number, 2 to the power 64 less 1. In the
  // last case the repeated #2 must count as one step.
  const DrawCase cases[] = {
      {"64 steps", onewire("!", steps(64)), stepsdrawn(64)},
      {"64 wires", manywires(64), wiresdrawn(64)},
      {"the largest timestamp",
       onewire("!", "#0\n1!\n#18446744073709551615\n0!\n"),
       "a  ‾‾‾\\__\n   2 steps, one per timestamp, from 0 ns to "
       "18446744073709551615 ns\n"},
      {"a long id, matched whole",
       onewire("abcdefghijk", "#1\n1abcdefghijk\n#2\n#2\n0abcdefghijk\n"),
       "a  ‾‾‾\\__\n   2 steps, one per timestamp, from 1 ns to 2 ns\n"},
  };
  for (const DrawCase &c : cases) {
    SCOPED_TRACE(c.name);
    writefile(dir + "/dump.vcd", c.dump);
    Result result = simboard({"wave", dir + "/dump.vcd"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, c.drawing);
  }
}

TEST_F(Board, WaveRefusesWhatIsNoWaveform) {
  writefile(dir + "/notes", "my notes\n");
  std::string fifo = dir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string held = dir + "/held";
  ASSERT_EQ(mkfifo(held.c_str(), 0600), 0);
  struct RefusalCase {
    std::string name;
    std::string dump; // written to the path when not empty
    std::string path;
    std::string error;
  };
  const std::string dump = dir + "/dump.vcd";
  // Several cases lie one past what is accepted: a timestamp of 2 to the power 64, 65 wires, 65
  // steps, and a word of 256 characters. The ids of seven and eight letters share their beginning,
  // so a comparison that stops at the shorter one would take the wrong wire.
  const RefusalCase cases[] = {
      {"no file", "", dir + "/none", "No such file or directory"},
      {"notes", "", dir + "/notes", "no wires or no changes: not a waveform"},
      {"beyond 64 bits", onewire("!", "#18446744073709551616\n1!\n"), dump,
       "a timestamp beyond 64 bits"},
      {"negative", onewire("!", "#0\n1!\n#-5\n0!\n"), dump,
       "a negative timestamp"},
      {"backwards", onewire("!", "#5\n1!\n#4\n0!\n"), dump,
       "a timestamp going backwards"},
      {"a shorter id", onewire("abcdefgh", "#1\n1abcdefg\n"), dump,
       "a change of an undeclared wire, or before any time"},
      {"a longer id", onewire("abcdefg", "#1\n1abcdefgh\n"), dump,
       "a change of an undeclared wire, or before any time"},
      {"65 wires", manywires(65), dump, "more wires than can be drawn"},
      {"65 steps", onewire("!", steps(65)), dump,
       "more than 64 steps: more changes than can be drawn"},
      {"a vector", onewire("!", "#1\nb10 !\n"), dump,
       "a change that is not of a 1-bit wire"},
      {"a long word", onewire(std::string(256, 'i'), "#1\n"), dump,
       "a word longer than 255 characters"},
      {"a file too large", onewire("!", "#1\n1!\n") + std::string(1 << 20, ' '),
       dump, "larger than a megabyte: not a waveform to draw"},
      {"a device that never ends", "", "/dev/zero",
       "not a regular file or a pipe"},
      {"a directory", "", dir, "not a regular file or a pipe"},
      {"a FIFO with no writer", "", fifo,
       "no wires or no changes: not a waveform"},
      {"a FIFO whose writer never writes", "", held,
       "still not ended after a second"},
  };
  for (const RefusalCase &c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.dump.empty())
      writefile(c.path, c.dump);
    // A writer that keeps the FIFO open.
    int writer = c.path == held ? open(held.c_str(), O_RDWR | O_CLOEXEC) : -1;
    auto begin = std::chrono::steady_clock::now();
    // None of these may hang. A FIFO without a writer must not block the open, /dev/zero must not
    // be read for its end, and a FIFO held open must be given up after a second. The 5 seconds
    // checked below leave room for a slow machine.
    Result result = finish(
        start("simboard", {"wave", c.path}, {{"SIMBOARD_STATE", state}}), 10);
    double seconds = secondssince(begin);
    if (writer >= 0)
      close(writer);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "simboard: " + c.path + ": " + c.error + "\n");
    EXPECT_LT(seconds, 5.0);
  }
}

} // namespace
