// Runs the built tools as processes on a fresh simulated board per test and
// checks what a user sees: stdout bytes, stderr, exit status, the trace of
// GPIO calls and the board's pins afterwards.
//
// KELVARO_BIN_DIR names the directory of the programs under test, and
// KELVARO_EMULATOR (space-separated) the command that runs them, if any.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

struct Result {
  int status = -1; // exit status, or -1 when the process did not exit
  std::string out;
  std::string err;
};

std::string readfile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writefile(const std::string &path, const std::string &bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

unsigned permissions(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::vector<std::string> words(const char *text) {
  std::vector<std::string> list;
  std::istringstream in(text != nullptr ? text : "");
  for (std::string word; in >> word;)
    list.push_back(word);
  return list;
}

class Tools : public ::testing::Test {
protected:
  std::string dir;
  std::string state;
  std::string trace;
  // Settings for every process this test starts, beside SIMBOARD_STATE.
  Env env;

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

  // The environment of a started tool: ours, less any SIMBOARD_ setting of
  // the caller's, plus this test's settings.
  std::vector<std::string> environment(const Env &extra) const {
    std::vector<std::string> list;
    for (char **entry = environ; *entry != nullptr; ++entry) {
      bool replaced = strncmp(*entry, "SIMBOARD_", 9) == 0;
      for (const auto &setting : extra)
        replaced = replaced || (strncmp(*entry, setting.first.c_str(),
                                        setting.first.size()) == 0 &&
                                (*entry)[setting.first.size()] == '=');
      if (!replaced)
        list.push_back(*entry);
    }
    for (const auto &setting : extra)
      list.push_back(setting.first + "=" + setting.second);
    return list;
  }

  // Starts program with args; its output goes to files under dir.
  pid_t start(const std::string &program, const std::vector<std::string> &args,
              const Env &extra, int tag = 0) {
    const char *bin = getenv("KELVARO_BIN_DIR");
    std::string path = std::string(bin != nullptr ? bin : ".") + "/" + program;
    std::vector<std::string> argv = words(getenv("KELVARO_EMULATOR"));
    std::string file = argv.empty() ? path : argv[0];
    // argv[0] is the bare name, as a shell gives it.
    argv.push_back(argv.empty() ? program : path);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envp = environment(extra);
    std::string out = dir + "/out" + std::to_string(tag);
    std::string err = dir + "/err" + std::to_string(tag);

    std::vector<char *> cargv, cenvp;
    for (auto &a : argv)
      cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto &e : envp)
      cenvp.push_back(e.data());
    cenvp.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
      int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0)
        _exit(127);
      execvpe(file.c_str(), cargv.data(), cenvp.data());
      _exit(127);
    }
    return pid;
  }

  // Waits for a started process, killing it after timeout.
  Result finish(pid_t pid, int tag = 0, int timeoutSeconds = 300) {
    Result result;
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    int status = 0;
    for (;;) {
      pid_t done = waitpid(pid, &status, WNOHANG);
      if (done == pid)
        break;
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "process did not end in " << timeoutSeconds << " s";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (WIFEXITED(status))
      result.status = WEXITSTATUS(status);
    result.out = readfile(dir + "/out" + std::to_string(tag));
    result.err = readfile(dir + "/err" + std::to_string(tag));
    return result;
  }

  Result run(const std::string &program, const std::vector<std::string> &args,
             const Env &more = {}) {
    Env all;
    for (const auto &setting : env)
      if (std::none_of(more.begin(), more.end(), [&](const auto &other) {
            return other.first == setting.first;
          }))
        all.push_back(setting);
    all.insert(all.end(), more.begin(), more.end());
    return finish(start(program, args, all));
  }

  // The board as `simboard show` lists it.
  std::string board() {
    Env only = {{"SIMBOARD_STATE", state}};
    Result shown = finish(start("simboard", {"show"}, only, 99), 99);
    EXPECT_EQ(shown.status, 0);
    EXPECT_EQ(shown.err, "");
    return shown.out;
  }

  std::string traced() const {
    return readfile(trace);
  }

  // Waits until the trace (or another file) holds text.
  bool awaittrace(const std::string &text, const std::string &path = "",
                  int timeoutSeconds = 60) {
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (readfile(path.empty() ? trace : path).find(text) != std::string::npos)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
};

const char SETUP[] = "wiringPiSetup\n";

std::string cycle(const std::string &latch, const std::string &pulse,
                  const std::string &sense, const std::string &reads) {
  return std::string(SETUP) + "pinMode " + latch + " OUTPUT\npinMode " + pulse +
         " OUTPUT\npinMode " + sense + " INPUT\ndigitalWrite " + latch +
         " HIGH\ndigitalWrite " + pulse + " LOW\n" + reads + "digitalWrite " +
         pulse + " HIGH\n";
}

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
    EXPECT_EQ(board(), c.board);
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
      {"pinhigh", {"63"}, "63", "HIGH", "63 OUTPUT HIGH\n"},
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
    EXPECT_EQ(board(), c.board);
  }
}

TEST_F(Tools, PinHighOnAHighPinSetsItAgain) {
  run("pinhigh", {"5"});
  Result again = run("pinhigh", {"5"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(traced(), std::string(SETUP) +
                          "pinMode 5 OUTPUT\ndigitalWrite 5 HIGH\n" + SETUP +
                          "pinMode 5 OUTPUT\ndigitalWrite 5 HIGH\n");
  EXPECT_EQ(board(), "5 OUTPUT HIGH\n");
}

// Pins outlive the process.

TEST_F(Tools, NextProgramSeesThePinsLeft) {
  run("kelvaro", {"4", "5", "6"}, {{"SIMBOARD_INPUT", "6=1"}});
  EXPECT_EQ(board(), "4 OUTPUT HIGH\n5 OUTPUT HIGH\n6 INPUT LOW\n");
  run("pinlow", {"5"});
  EXPECT_EQ(board(), "4 OUTPUT HIGH\n5 OUTPUT LOW\n6 INPUT LOW\n");

  Env only = {{"SIMBOARD_STATE", state}};
  EXPECT_EQ(finish(start("simboard", {"set", "6", "1"}, only)).status, 0);
  unlink(trace.c_str());
  Result result = run("kelvaro", {"4", "5", "6"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(traced(), cycle("4", "5", "6", "digitalRead 6 HIGH x10\n"));
  EXPECT_EQ(board(), "4 OUTPUT HIGH\n5 OUTPUT HIGH\n6 INPUT HIGH\n");
}

TEST_F(Tools, SenseChangedByAnotherProcessEndsTheWait) {
  Env slow = env;
  slow.push_back({"SIMBOARD_READ_NS", "1000"});
  pid_t pid = start("kelvaro", {"4", "5", "6"}, slow);
  ASSERT_TRUE(awaittrace("digitalWrite 5 LOW\n"));
  Env only = {{"SIMBOARD_STATE", state}};
  EXPECT_EQ(finish(start("simboard", {"set", "6", "1"}, only, 1), 1).status, 0);
  Result result = finish(pid);
  EXPECT_EQ(result.status, 1);
  std::string reads = traced();
  EXPECT_NE(reads.find("\ndigitalRead 6 HIGH x10\ndigitalWrite 5 HIGH\n"),
            std::string::npos)
      << reads;
  EXPECT_EQ(board(), "4 OUTPUT HIGH\n5 OUTPUT HIGH\n6 INPUT HIGH\n");
}

// Failed set-up.

TEST_F(Tools, FailedSetUpMakesNoPinCall) {
  const std::pair<const char *, std::vector<std::string>> cases[] = {
      {"kelvaro", {"4", "5", "6"}},
      {"pinlow", {"5"}},
      {"pinhigh", {"5"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.first);
    unlink(trace.c_str());
    Result result = run(c.first, c.second, {{"SIMBOARD_SETUP", "fail"}});
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, std::string(c.first) + ": GPIO set-up failed\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(traced(), "wiringPiSetup -1\n");
    EXPECT_FALSE(exists(state));
  }
}

// Interruption.

// The number of reads a trace shows, all runs together.
unsigned long long readcount(const std::string &trace) {
  unsigned long long total = 0;
  std::istringstream in(trace);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("digitalRead ", 0) == 0)
      total += std::stoull(line.substr(line.rfind('x') + 1));
  return total;
}

TEST_F(Tools, SignalDuringTheWaitRestoresThePulseLine) {
  const int signals[] = {SIGINT, SIGTERM, SIGHUP};
  for (int signal : signals) {
    SCOPED_TRACE(strsignal(signal));
    unlink(trace.c_str());
    Env slow = env;
    slow.push_back({"SIMBOARD_READ_NS", "1000"});
    pid_t pid = start("kelvaro", {"4", "5", "6"}, slow);
    ASSERT_TRUE(awaittrace("digitalWrite 5 LOW\n"));
    EXPECT_EQ(board(), "4 OUTPUT HIGH\n5 OUTPUT LOW\n6 INPUT LOW\n");
    kill(pid, signal);
    Result result = finish(pid);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    std::string reads = traced();
    const std::string last = "\ndigitalWrite 5 HIGH\n";
    EXPECT_EQ(reads.substr(reads.size() - std::min(reads.size(), last.size())),
              last);
    EXPECT_GE(readcount(reads), 1u);
    EXPECT_LT(readcount(reads), 20000001u);
    EXPECT_EQ(board(), "4 OUTPUT HIGH\n5 OUTPUT HIGH\n6 INPUT LOW\n");
  }
}

TEST_F(Tools, SignalIgnoredAtStartStaysIgnored) {
  Env slow = env;
  slow.push_back({"SIMBOARD_READ_NS", "1000"});
  // The child inherits SIGTERM ignored across exec, as nohup leaves it.
  struct sigaction ignore = {}, saved;
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGTERM, &ignore, &saved);
  pid_t pid = start("kelvaro", {"4", "5", "6"}, slow);
  sigaction(SIGTERM, &saved, nullptr);
  ASSERT_TRUE(awaittrace("digitalWrite 5 LOW\n"));
  kill(pid, SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int status;
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "SIGTERM ended the wait";
  kill(pid, SIGINT);
  Result result = finish(pid);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(board(), "4 OUTPUT HIGH\n5 OUTPUT HIGH\n6 INPUT LOW\n");
}

// The simulated board's own errors.

std::string validheader() {
  std::string bytes(784, '\0');
  bytes.replace(0, 8, "SIMBOARD");
  bytes[8] = 1;   // version
  bytes[12] = 64; // pins
  return bytes;
}

TEST_F(Tools, ForeignStateFileIsRefusedAndLeftAsItIs) {
  std::string wrongMagic = validheader();
  wrongMagic[0] = 'X';
  std::string wrongVersion = validheader();
  wrongVersion[8] = 2;
  const std::pair<const char *, std::string> cases[] = {
      {"a short file", "my notes\n"},
      {"a longer file", validheader() + "x"},
      {"another magic", wrongMagic},
      {"another version", wrongVersion},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.first);
    writefile(state, c.second);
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
    EXPECT_EQ(readfile(state), c.second);
  }
}

TEST_F(Tools, StateSymlinkIsNotFollowed) {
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

TEST_F(Tools, BadSettingIsAClearSetUpError) {
  std::string manyItems = "6=0";
  for (int i = 0; i < 1024; ++i)
    manyItems += ",1";
  const std::vector<
      std::pair<std::pair<const char *, std::string>, std::string>>
      cases = {
          {{"SIMBOARD_INPUT", "6"},
           "SIMBOARD_INPUT: expected '=' at character 2"},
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
           "SIMBOARD_READ_NS must be a number of nanoseconds, not 'fast'"},
          {{"SIMBOARD_SETUP", "yes"},
           "SIMBOARD_SETUP may only be 'fail', not 'yes'"},
      };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.first.first + ("=" + c.first.second.substr(0, 20)));
    unlink(trace.c_str());
    Result result =
        run("kelvaro", {"4", "5", "6"}, {{c.first.first, c.first.second}});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "simboard: " + c.second + "\nkelvaro: GPIO set-up failed\n");
    EXPECT_EQ(traced(), "wiringPiSetup -1\n");
  }
}

TEST_F(Tools, TraceToStandardError) {
  Result result = run("pinhigh", {"5"}, {{"SIMBOARD_TRACE", "-"}});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            std::string(SETUP) + "pinMode 5 OUTPUT\ndigitalWrite 5 HIGH\n");
}

// Where the board lives by default.

TEST_F(Tools, DefaultStateIsPrivateToTheUser) {
  std::string runtime = dir + "/run";
  ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
  Env xdg = {{"XDG_RUNTIME_DIR", runtime}, {"SIMBOARD_TRACE", trace}};
  EXPECT_EQ(finish(start("pinhigh", {"5"}, xdg)).status, 1);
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

// Several programs at once.

TEST_F(Tools, ConcurrentWritersLoseNoLevel) {
  const int writers = 16;
  const int rounds = 6;
  for (int round = 0; round < rounds; ++round) {
    std::vector<pid_t> pids;
    for (int pin = 0; pin < writers; ++pin) {
      bool high = (pin + round) % 2 == 0;
      Env only = {{"SIMBOARD_STATE", state}};
      pids.push_back(
          start(high ? "pinhigh" : "pinlow", {std::to_string(pin)}, only, pin));
    }
    std::string expected;
    for (int pin = 0; pin < writers; ++pin) {
      Result result = finish(pids[(size_t)pin], pin);
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.err, "");
      expected += std::to_string(pin) + " OUTPUT " +
                  ((pin + round) % 2 == 0 ? "HIGH\n" : "LOW\n");
    }
    ASSERT_EQ(board(), expected) << "round " << round;
  }
}

TEST_F(Tools, TwoCyclesOnSharedPinsEndWithThePulseLineHigh) {
  // Both wait on one sense line until it rises, so the waits overlap.
  std::string traces[] = {dir + "/trace1", dir + "/trace2"};
  pid_t pids[2];
  const char *latches[] = {"4", "7"};
  for (int i = 0; i < 2; ++i)
    pids[i] = start("kelvaro", {latches[i], "5", "6"},
                    {{"SIMBOARD_STATE", state},
                     {"SIMBOARD_TRACE", traces[i]},
                     {"SIMBOARD_READ_NS", "1000"}},
                    i + 1);
  for (const std::string &path : traces)
    ASSERT_TRUE(awaittrace("digitalWrite 5 LOW\n", path));
  EXPECT_EQ(board(),
            "4 OUTPUT HIGH\n5 OUTPUT LOW\n6 INPUT LOW\n7 OUTPUT HIGH\n");
  Env only = {{"SIMBOARD_STATE", state}};
  EXPECT_EQ(finish(start("simboard", {"set", "6", "1"}, only, 3), 3).status, 0);
  for (int i = 0; i < 2; ++i) {
    Result result = finish(pids[i], i + 1);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    std::string calls = readfile(traces[i]);
    EXPECT_NE(calls.find("digitalRead 6 HIGH x10\ndigitalWrite 5 HIGH\n"),
              std::string::npos)
        << calls;
  }
  EXPECT_EQ(board(),
            "4 OUTPUT HIGH\n5 OUTPUT HIGH\n6 INPUT HIGH\n7 OUTPUT HIGH\n");
}

} // namespace
