// SPDX-License-Identifier: ISC
// The board's outputs (safeio.cpp): which files a trace or a waveform may
// be, and output that nobody reads or that cannot be written.
#include "board.h"

#include <sys/resource.h>
#include <sys/socket.h>

namespace {

using namespace boardtests;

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

// No output holds set-up: a FIFO that no one reads is refused at once, where
// waiting for a reader would hold kelvaro with its signals held.
TEST_F(Board, FifoThatNoOneReadsIsRefusedAtOnce) {
  std::string fifo = dir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string output : {"SIMBOARD_TRACE", "SIMBOARD_VCD"}) {
    SCOPED_TRACE(output);
    Result result =
        finish(start("kelvaro", {"4", "5", "6"}, with({{output, fifo}})), 10);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    std::string refusal = "simboard: ";
    refusal.append(output).append(" ").append(fifo).append(
        ": a FIFO that no one reads; not opened\nkelvaro: GPIO set-up "
        "failed\n");
    EXPECT_EQ(result.err, refusal);
    EXPECT_FALSE(exists(trace));
    EXPECT_EQ(levels(), "");
  }
}

// Output that nobody reads, and files of other users.

// Fills a pipe or a socket until a write would block, then leaves it
// blocking, as a stalled reader leaves a shell's stderr.
void fill(int fd) {
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  const char block[4096] = {};
  while (write(fd, block, sizeof block) > 0)
    ;
  fcntl(fd, F_SETFL, flags);
}

// A stderr nobody reads, with the trace on it, holds neither the cycle nor
// a signal, nor the exit, where the dropped lines are told.
TEST_F(Board, StalledStandardErrorHoldsNoCycleNorSignal) {
  for (bool socket : {false, true})
    for (bool signalled : {true, false}) {
      SCOPED_TRACE(std::string(socket ? "a socket" : "a pipe") +
                   (signalled ? ", SIGTERM mid-wait" : ", a settled sense"));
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
        EXPECT_TRUE(awaitboard([this] { return levels(); }, WAITING_PINS));
        kill(cycle.pid, SIGTERM);
      }
      Result result = finish(cycle, 10);
      close(ends[0]);
      // Ended by the signal, or exit 1: the pulse line is HIGH either way.
      EXPECT_TRUE(result.signal == (signalled ? SIGTERM : 0) ||
                  result.status == 1)
          << result.status << " " << result.signal;
      EXPECT_EQ(levels(), CYCLE_PINS);
    }
}

// Another user cannot have an output overwrite a file, root's included: no
// link of theirs is followed and no file of theirs written, in any
// directory, whatever the kernel's protected_symlinks and protected_regular
// say.
TEST_F(Board, OtherUsersOutputsAreRefusedInAnyDirectory) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root, to make files of another user's";
  std::string precious = dir + "/precious";
  writefile(precious, "precious\n");
  ASSERT_EQ(chmod(precious.c_str(), 0600), 0);
  struct DirectoryCase {
    const char *name;
    unsigned mode;
    uid_t owner;
  };
  const DirectoryCase directories[] = {
      {"sticky and open to all", 01777, 0},
      {"open to all, not sticky", 0777, 0},
      {"the other user's own", 0755, 65534},
  };
  for (const DirectoryCase &d : directories) {
    std::string place = dir + "/place";
    std::filesystem::remove_all(place);
    ASSERT_EQ(mkdir(place.c_str(), 0700), 0);
    ASSERT_EQ(chmod(place.c_str(), d.mode), 0);
    ASSERT_EQ(chown(place.c_str(), d.owner, d.owner), 0);
    std::string link = place + "/link";
    std::string linkdir = place + "/dir";
    std::string file = place + "/file";
    std::string fifo = place + "/fifo";
    ASSERT_EQ(symlink(precious.c_str(), link.c_str()), 0);
    ASSERT_EQ(symlink(dir.c_str(), linkdir.c_str()), 0);
    writefile(file, "theirs\n");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    for (const std::string &path : {link, linkdir, file, fifo})
      ASSERT_EQ(lchown(path.c_str(), 65534, 65534), 0);
    // Its reader waits, so that only the refusal keeps the output out.
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    struct OutputCase {
      std::string path;
      std::string why;
    };
    const OutputCase cases[] = {
        {link, link + " is another user's symbolic link; not followed"},
        {linkdir + "/new",
         linkdir + " is another user's symbolic link; not followed"},
        {file, "another user's file; left as it is"},
        {fifo, "another user's file; left as it is"},
    };
    for (const char *output : {"SIMBOARD_TRACE", "SIMBOARD_VCD"}) {
      for (const OutputCase &c : cases) {
        SCOPED_TRACE(std::string(d.name) + ": " + output + " " + c.path);
        Result result = run("pinhigh", {"5"}, {{output, c.path}});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "simboard: " + std::string(output) + " " +
                                  c.path + ": " + c.why +
                                  "\npinhigh: GPIO set-up failed\n");
        EXPECT_EQ(readfile(precious), "precious\n");
        EXPECT_EQ(permissions(precious), 0600u);
        EXPECT_EQ(readfile(file), "theirs\n");
        char byte;
        EXPECT_LE(read(reader, &byte, 1), 0);
        EXPECT_FALSE(exists(dir + "/new"));
        EXPECT_FALSE(exists(trace));
      }
    }
    close(reader);
  }
  // A link of one's own is followed, and a file of one's own is used.
  std::string sticky = dir + "/place";
  std::string mine = sticky + "/mine";
  ASSERT_EQ(symlink(precious.c_str(), mine.c_str()), 0);
  Result followed = run("pinhigh", {"5"}, {{"SIMBOARD_TRACE", mine}});
  EXPECT_EQ(followed.status, 1);
  EXPECT_EQ(followed.err, "");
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
  // A dump named through a link is written through it, into the file it
  // names, and neither the link nor that file is replaced: here stdout and
  // stderr are regular files.
  std::string named = dir + "/named.vcd";
  std::string link = dir + "/link.vcd";
  writefile(named, "an older, longer dump\n" + std::string(4000, '#'));
  ASSERT_EQ(symlink(named.c_str(), link.c_str()), 0);
  for (const std::string path : {"/dev/stdout", "/dev/stderr", link.c_str()}) {
    SCOPED_TRACE(path);
    struct stat linkBefore, fileBefore, linkAfter, fileAfter;
    ASSERT_EQ(lstat(path.c_str(), &linkBefore), 0);
    ASSERT_TRUE(S_ISLNK(linkBefore.st_mode));
    // The files start() gives the program, made beforehand.
    std::string tag = std::to_string(started);
    std::string file = path == "/dev/stdout"   ? dir + "/out" + tag
                       : path == "/dev/stderr" ? dir + "/err" + tag
                                               : named;
    if (file != named)
      writefile(file, "");
    ASSERT_EQ(stat(file.c_str(), &fileBefore), 0);
    Result dumped = run("pinhigh", {"5"}, {{"SIMBOARD_VCD", path}});
    EXPECT_EQ(dumped.status, 1);
    EXPECT_EQ(dumped.err.empty(), path != "/dev/stderr") << dumped.err;
    std::string written = readfile(file);
    EXPECT_EQ(written.rfind("$version simboard $end\n", 0), 0u) << written;
    EXPECT_EQ(written.find("older"), std::string::npos) << written;
    EXPECT_NE(written.find("\n1&\n"), std::string::npos) << written;
    ASSERT_EQ(lstat(path.c_str(), &linkAfter), 0);
    EXPECT_TRUE(S_ISLNK(linkAfter.st_mode));
    EXPECT_EQ(linkAfter.st_ino, linkBefore.st_ino);
    ASSERT_EQ(stat(file.c_str(), &fileAfter), 0);
    EXPECT_EQ(fileAfter.st_ino, fileBefore.st_ino);
  }
}

TEST_F(Board, TraceAndWaveformAsOneFileAreRefused) {
  writefile(trace, "old\n");
  std::string other = dir + "/other";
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
          int full = open("/dev/full", O_WRONLY);
          dup2(full, STDOUT_FILENO);
        }));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "simboard: stdout: No space left on device\n");
  }
}

} // namespace
