// SPDX-License-Identifier: ISC
// Runs the built programs as processes on a fresh simulated board per test
// and reads back what a user sees: stdout bytes, stderr, exit status, the
// trace of GPIO calls and the board's pins afterwards.
//
// KELVARO_BIN_DIR names the directory of the programs under test, and
// KELVARO_EMULATOR (space-separated) the command that runs them, if any.
#ifndef KELVARO_TESTS_HARNESS_H
#define KELVARO_TESTS_HARNESS_H

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char **environ;

namespace harness {

struct Setting {
  std::string name;
  std::string value;
};
using Env = std::vector<Setting>;

struct Result {
  int status = -1;       // exit status, or -1 when the process did not exit
  int signal = 0;        // the signal that ended it, if one did
  double cpuSeconds = 0; // user and system time it used, as it ran
  // Its user and system time as the kernel's CPU-time limit counts it, a
  // whole tick at a time, at its end; -1 if it could not be read.
  double chargedSeconds = -1;
  std::string out;
  std::string err;
};

// A started process and where its output goes.
struct Started {
  pid_t pid;
  std::string out;
  std::string err;
};

inline std::string readfile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void writefile(const std::string &path, const std::string &bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

inline bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

inline unsigned permissions(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

inline std::vector<std::string> words(const char *text) {
  std::vector<std::string> list;
  std::istringstream in(text != nullptr ? text : "");
  for (std::string word; in >> word;)
    list.push_back(word);
  return list;
}

// A process's PROF clock, the one RLIMIT_CPU is held against, in the
// kernel's encoding of CPU clocks: (~pid << 3) | CPUCLOCK_PROF (0).
inline clockid_t profclock(pid_t pid) {
  return static_cast<clockid_t>(~static_cast<unsigned>(pid) << 3);
}

inline double inseconds(const struct timespec &t) {
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

inline bool emulated() {
  return !words(getenv("KELVARO_EMULATOR")).empty();
}

// The number of reads a trace shows, all runs together.
inline unsigned long long readcount(const std::string &trace) {
  unsigned long long total = 0;
  std::istringstream in(trace);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("digitalRead ", 0) == 0)
      total += std::stoull(line.substr(line.rfind('x') + 1));
  return total;
}

inline const char SETUP[] = "wiringPiSetup\n";

// The trace of one open cycle, with reads standing for the wait.
inline std::string cycle(const std::string &latch, const std::string &pulse,
                         const std::string &sense, const std::string &reads) {
  return std::string(SETUP) + "pinMode " + latch + " OUTPUT\npinMode " + pulse +
         " OUTPUT\npinMode " + sense + " INPUT\ndigitalWrite " + latch +
         " HIGH\ndigitalWrite " + pulse + " LOW\n" + reads + "digitalWrite " +
         pulse + " HIGH\n";
}

class ProcessTest : public ::testing::Test {
protected:
  std::string dir;
  std::string state;
  std::string trace;
  // Settings for every process run() starts, beside SIMBOARD_STATE.
  Env env;
  int started = 0;

  void SetUp() override {
    char name[] = "/tmp/kelvaro-test.XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr) << strerror(errno);
    dir = name;
    state = dir + "/board.state";
    trace = dir + "/trace";
    env = {{"SIMBOARD_STATE", state}, {"SIMBOARD_TRACE", trace}};
  }

  void TearDown() override {
    if (!HasFailure())
      std::filesystem::remove_all(dir);
    else
      fprintf(stderr, "kept %s\n", dir.c_str());
  }

  // The environment of a started program: ours, less any SIMBOARD_ setting
  // of the caller's, plus the given settings.
  static std::vector<std::string> environment(const Env &settings) {
    std::vector<std::string> list;
    for (char **entry = environ; *entry != nullptr; ++entry) {
      bool replaced = strncmp(*entry, "SIMBOARD_", 9) == 0;
      for (const Setting &setting : settings)
        replaced = replaced || (strncmp(*entry, setting.name.c_str(),
                                        setting.name.size()) == 0 &&
                                (*entry)[setting.name.size()] == '=');
      if (!replaced)
        list.push_back(*entry);
    }
    for (const Setting &setting : settings)
      list.push_back(setting.name + "=" + setting.value);
    return list;
  }

  // env with the given settings added or put in place of its own.
  Env with(const Env &more) const {
    Env all;
    for (const Setting &setting : env)
      if (std::none_of(more.begin(), more.end(), [&](const Setting &other) {
            return other.name == setting.name;
          }))
        all.push_back(setting);
    all.insert(all.end(), more.begin(), more.end());
    return all;
  }

  // Starts program (a name in KELVARO_BIN_DIR, or an absolute path) with
  // args and exactly the given settings; its output goes to files under dir.
  // prepare runs in the child just before exec. A program of this machine's
  // own, such as a shell, runs with emulate false.
  Started start(const std::string &program,
                const std::vector<std::string> &args, const Env &settings,
                const std::function<void()> &prepare = {},
                bool emulate = true) {
    const char *bin = getenv("KELVARO_BIN_DIR");
    std::string path =
        program[0] == '/'
            ? program
            : std::string(bin != nullptr ? bin : ".") + "/" + program;
    std::vector<std::string> argv = emulate ? words(getenv("KELVARO_EMULATOR"))
                                            : std::vector<std::string>{};
    std::string file = argv.empty() ? path : argv[0];
    // argv[0] is the bare name, as a shell gives it.
    argv.push_back(argv.empty() ? program : path);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envp = environment(settings);
    int tag = started++;
    Started child = {-1, dir + "/out" + std::to_string(tag),
                     dir + "/err" + std::to_string(tag)};

    std::vector<char *> cargv, cenvp;
    for (auto &a : argv)
      cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto &e : envp)
      cenvp.push_back(e.data());
    cenvp.push_back(nullptr);

    child.pid = fork();
    if (child.pid == 0) {
      int o = open(child.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = open(child.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0)
        _exit(127);
      close(o);
      close(e);
      if (prepare)
        prepare();
      execvpe(file.c_str(), cargv.data(), cenvp.data());
      _exit(127);
    }
    return child;
  }

  // Waits for a started process, killing it after timeout: long enough for
  // a spent budget under an emulator or a sanitizer, short enough that a
  // hang fails fast.
  Result finish(const Started &child, int timeoutSeconds = 30) {
    Result result;
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    // The process is reaped only once its CPU clock has been read.
    for (;;) {
      siginfo_t ended = {};
      if (waitid(P_PID, child.pid, &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          ended.si_pid == child.pid)
        break;
      if (std::chrono::steady_clock::now() > deadline) {
        kill(child.pid, SIGKILL);
        waitid(P_PID, child.pid, &ended, WEXITED | WNOWAIT);
        ADD_FAILURE() << "process did not end in " << timeoutSeconds << " s";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    struct timespec charged;
    if (clock_gettime(profclock(child.pid), &charged) == 0)
      result.chargedSeconds = inseconds(charged);
    int status = 0;
    struct rusage usage = {};
    wait4(child.pid, &status, 0, &usage);
    if (WIFEXITED(status))
      result.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status))
      result.signal = WTERMSIG(status);
    result.cpuSeconds =
        (double)(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
        (double)(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    result.out = readfile(child.out);
    result.err = readfile(child.err);
    return result;
  }

  // Runs program with this test's settings and more.
  Result run(const std::string &program, const std::vector<std::string> &args,
             const Env &more = {}, const std::function<void()> &prepare = {}) {
    return finish(start(program, args, with(more), prepare));
  }

  // Runs the simboard command on this test's board.
  Result simboard(const std::vector<std::string> &args) {
    return finish(start("simboard", args, {{"SIMBOARD_STATE", state}}));
  }

  // The board as `simboard show` lists it.
  std::string board() {
    Result shown = simboard({"show"});
    EXPECT_EQ(shown.status, 0);
    EXPECT_EQ(shown.err, "");
    return shown.out;
  }

  // The pins' modes and levels as `simboard show` lists them, without their
  // places on a board.
  std::string levels() {
    std::istringstream in(board());
    std::string kept;
    for (std::string line; std::getline(in, line);)
      kept += line.substr(0, line.find("  ")) + "\n";
    return kept;
  }

  std::string traced() const {
    return readfile(trace);
  }

  // Waits until a file (the trace by default) holds text.
  bool awaittext(const std::string &text, const std::string &path = "",
                 int timeoutSeconds = 15) {
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (readfile(path.empty() ? trace : path).find(text) != std::string::npos)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // Starts an open cycle on pins 4, 5, 6 whose sense line stays LOW, slowed
  // so that its budget lasts 20 s, and returns once it is waiting.
  Started startwaiting(const Env &more = {},
                       const std::function<void()> &prepare = {}) {
    Env settings = {{"SIMBOARD_READ_NS", "1000"}};
    settings.insert(settings.end(), more.begin(), more.end());
    Started child = start("kelvaro", {"4", "5", "6"}, with(settings), prepare);
    EXPECT_TRUE(awaittext("digitalWrite 5 LOW\n"));
    return child;
  }
};

} // namespace harness

#endif
