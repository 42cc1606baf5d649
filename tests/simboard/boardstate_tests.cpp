// SPDX-License-Identifier: ISC
// The board's state file (boardstate.cpp) and the simboard command that
// shows, sets and resets it (simboard.cpp): where the board lives, which
// files are refused as boards, and the pins as a board powers them on.
#include "board.h"

#include <sys/resource.h>

#include <cstddef>

#include "boardstate.h"

namespace {

using namespace boardtests;

// The simulated board's own errors.

std::string validheader() {
  BoardState fresh = {};
  memcpy(fresh.magic, "SIMBOARD", sizeof fresh.magic);
  fresh.version = BOARD_VERSION;
  fresh.pinCount = BOARD_PINS;
  return std::string(reinterpret_cast<const char *>(&fresh), sizeof fresh);
}

// A valid header with one 32-bit field, at offset, set to value.
std::string headerwith(size_t offset, uint32_t value) {
  std::string bytes = validheader();
  memcpy(&bytes[offset], &value, sizeof value);
  return bytes;
}

TEST_F(Board, ForeignStateFileIsRefusedAndLeftAsItIs) {
  std::string wrongMagic = validheader();
  wrongMagic[0] = 'X';
  const size_t version = offsetof(BoardState, version);
  const size_t pins = offsetof(BoardState, pinCount);
  struct FileCase {
    const char *name;
    std::string bytes;
  };
  const FileCase cases[] = {
      {"an empty file", ""},
      {"a short file", "my notes\n"},
      {"a longer file", validheader() + "x"},
      {"another magic", wrongMagic},
      {"an older version", headerwith(version, BOARD_VERSION - 1)},
      {"a newer version", headerwith(version, BOARD_VERSION + 1)},
      {"fewer pins", headerwith(pins, BOARD_PINS - 1)},
      {"more pins", headerwith(pins, BOARD_PINS + 1)},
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

// Where the board lives by default.

// How the default directory is refused.
std::string notprivate(const std::string &dir, const char *program) {
  return "simboard: " + dir +
         ": not a directory of this user's or root's that only its owner can "
         "write to; set SIMBOARD_STATE\n" +
         program + ": GPIO set-up failed\n";
}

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

  // Any directory another user could write to is refused, and so is one of
  // another user's.
  struct DirectoryCase {
    const char *name;
    unsigned mode;
    bool foreign;
  };
  const DirectoryCase directories[] = {
      {"sticky and open to all", 01777, false},
      {"group-writable", 0770, false},
      {"writable by the group alone", 0720, false},
      {"writable by others alone", 0702, false},
      {"another user's", 0700, true},
  };
  for (const DirectoryCase &c : directories) {
    SCOPED_TRACE(c.name);
    if (c.foreign && geteuid() != 0) {
      printf("[ SKIPPED  ] another user's directory: needs root\n");
      continue;
    }
    std::string shared = dir + "/shared";
    std::filesystem::remove_all(shared);
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(chmod(shared.c_str(), c.mode), 0);
    if (c.foreign) {
      ASSERT_EQ(chown(shared.c_str(), 65534, 65534), 0);
    }
    Result refused =
        finish(start("pinhigh", {"5"}, {{"XDG_RUNTIME_DIR", shared}}));
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, notprivate(shared, "pinhigh"));
    EXPECT_FALSE(exists(shared + "/simboard.state"));
  }

  std::string home = dir + "/home";
  ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
  Env homeOnly = {{"HOME", home}, {"XDG_RUNTIME_DIR", ""}};
  EXPECT_EQ(finish(start("pinhigh", {"5"}, homeOnly)).status, 1);
  EXPECT_EQ(permissions(home + "/.local/state"), 0700u);
  EXPECT_EQ(permissions(home + "/.local/state/simboard.state"), 0600u);
  // The same holds for the directory under HOME.
  ASSERT_EQ(unlink((home + "/.local/state/simboard.state").c_str()), 0);
  ASSERT_EQ(chmod((home + "/.local/state").c_str(), 0770), 0);
  Result refused = finish(start("pinhigh", {"5"}, homeOnly));
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, notprivate(home + "/.local/state", "pinhigh"));
  EXPECT_FALSE(exists(home + "/.local/state/simboard.state"));
}

// Every directory above the last one is held to the same: one that others
// may write to is passed through only when it is sticky, as /tmp is, or its
// other users could put a directory of theirs in place of the one below.
TEST_F(Board, DefaultStateIsRefusedBelowADirectoryOthersMayChange) {
  const std::string home = dir + "/home";
  const std::string up = dir + "/up";
  struct PlaceCase {
    const char *name;
    std::string parent; // made with the mode under test
    std::string below;  // made 0700 in it
    Env settings;
    std::string board; // where the board is made when parent passes
  };
  const PlaceCase places[] = {
      {"above XDG_RUNTIME_DIR",
       up,
       up + "/run",
       {{"XDG_RUNTIME_DIR", up + "/run"}},
       up + "/run/simboard.state"},
      {"above HOME",
       up,
       up + "/home",
       {{"HOME", up + "/home"}, {"XDG_RUNTIME_DIR", ""}},
       up + "/home/.local/state/simboard.state"},
      {"HOME itself, above ~/.local",
       home,
       home + "/.local",
       {{"HOME", home}, {"XDG_RUNTIME_DIR", ""}},
       home + "/.local/state/simboard.state"},
      {"~/.local, above ~/.local/state",
       home + "/.local",
       home + "/.local/state",
       {{"HOME", home}, {"XDG_RUNTIME_DIR", ""}},
       home + "/.local/state/simboard.state"},
  };
  struct ModeCase {
    const char *name;
    unsigned mode;
    bool passes;
  };
  const ModeCase modes[] = {
      {"open to all", 0777, false},
      {"group-writable", 0770, false},
      {"sticky and open to all", 01777, true},
  };
  for (const PlaceCase &place : places) {
    for (const ModeCase &mode : modes) {
      SCOPED_TRACE(std::string(place.name) + ", " + mode.name);
      std::filesystem::remove_all(up);
      std::filesystem::remove_all(home);
      ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
      if (place.parent != home) {
        ASSERT_EQ(mkdir(place.parent.c_str(), 0700), 0);
      }
      ASSERT_EQ(chmod(place.parent.c_str(), mode.mode), 0);
      ASSERT_EQ(mkdir(place.below.c_str(), 0700), 0);
      Result result = finish(start("pinhigh", {"5"}, place.settings));
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.out, "");
      if (mode.passes) {
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(permissions(place.board), 0600u);
      } else {
        EXPECT_EQ(result.err, notprivate(place.parent, "pinhigh"));
        EXPECT_TRUE(std::filesystem::is_empty(place.below))
            << place.below << " was written to";
      }
    }
  }
}

// An empty SIMBOARD_STATE is no setting: the board is the default one, and
// the programs and simboard agree on it.
TEST_F(Board, EmptyStateSettingMeansTheDefault) {
  std::string runtime = dir + "/run";
  ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
  Env empty = {{"SIMBOARD_STATE", ""}, {"XDG_RUNTIME_DIR", runtime}};
  EXPECT_EQ(finish(start("pinhigh", {"5"}, empty)).status, 1);
  EXPECT_EQ(permissions(runtime + "/simboard.state"), 0600u);
  Result shown =
      finish(start("simboard", {"show"}, {{"XDG_RUNTIME_DIR", runtime}}));
  EXPECT_EQ(shown.status, 0);
  EXPECT_EQ(shown.out, "5 OUTPUT HIGH  BCM24  header 18  pull-down\n");
  EXPECT_EQ(shown.err, "");
}

// A relative XDG_RUNTIME_DIR is ignored, as the XDG rules say, and the
// board lives under HOME; a look makes no directory there.
TEST_F(Board, DefaultStateFollowsTheXdgRules) {
  std::string home = dir + "/home";
  ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir + "/run").c_str(), 0700), 0);
  const std::string inside = dir;
  auto indir = [inside] {
    if (chdir(inside.c_str()) != 0)
      _exit(126);
  };
  const std::string underHome = home + "/.local/state/simboard.state";
  for (const char *runtime : {"", "run", "./run"}) {
    SCOPED_TRACE(std::string("XDG_RUNTIME_DIR '") + runtime + "'");
    Env settings = {{"HOME", home}, {"XDG_RUNTIME_DIR", runtime}};
    Result shown = finish(start("simboard", {"show"}, settings, indir));
    EXPECT_EQ(shown.status, 1);
    EXPECT_EQ(shown.err, "simboard: " + underHome + ": no board yet\n");
    EXPECT_FALSE(exists(home + "/.local"));
    Result made = finish(start("pinhigh", {"5"}, settings, indir));
    EXPECT_EQ(made.status, 1);
    EXPECT_EQ(made.err, "");
    EXPECT_TRUE(exists(underHome));
    EXPECT_FALSE(exists(dir + "/run/simboard.state"));
    std::filesystem::remove_all(home + "/.local");
  }
}

// Root with another user's HOME (sudo -E, su -m) makes nothing there and
// follows no link of theirs: every directory the default path enters or
// makes is the user's or root's, and only its owner can write to it.
TEST_F(Board, DefaultStateInAnotherUsersHomeIsRefused) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root, to make directories of another user's";
  std::string theirs = dir + "/theirs";
  ASSERT_EQ(mkdir(theirs.c_str(), 0700), 0);
  ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
  std::string mine = dir + "/mine";
  ASSERT_EQ(mkdir(mine.c_str(), 0700), 0);
  struct HomeCase {
    const char *name;
    std::string home;    // made 0755, owned by owner
    std::string local;   // where ~/.local links to, if it is a link
    std::string refused; // the directory named, or "" when it is used
    uid_t owner;
    uid_t linkOwner;
  };
  const HomeCase cases[] = {
      {"another user's HOME", dir + "/a", "", dir + "/a", 65534, 0},
      {"another user's HOME, ~/.local a link of theirs", dir + "/b", theirs,
       dir + "/b", 65534, 65534},
      {"root's HOME, ~/.local a link to another user's directory", dir + "/c",
       theirs, theirs, 0, 0},
      {"root's HOME, ~/.local another user's link", dir + "/d", mine, "", 0,
       65534},
      {"root's HOME, ~/.local a link of root's", dir + "/e", mine, "", 0, 0},
  };
  for (const HomeCase &c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(mine + "/state");
    ASSERT_EQ(mkdir(c.home.c_str(), 0755), 0);
    ASSERT_EQ(chown(c.home.c_str(), c.owner, c.owner), 0);
    std::string local = c.home + "/.local";
    if (!c.local.empty()) {
      ASSERT_EQ(symlink(c.local.c_str(), local.c_str()), 0);
      ASSERT_EQ(lchown(local.c_str(), c.linkOwner, c.linkOwner), 0);
    }
    Env settings = {
        {"HOME", c.home}, {"XDG_RUNTIME_DIR", ""}, {"SIMBOARD_TRACE", trace}};
    Result result = finish(start("pinhigh", {"5"}, settings));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    bool linkOfTheirs = c.linkOwner != 0;
    if (c.refused.empty() && !linkOfTheirs) {
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(permissions(mine + "/state/simboard.state"), 0600u);
    } else {
      EXPECT_EQ(result.err,
                linkOfTheirs && c.refused.empty()
                    ? "simboard: " + local +
                          ": another user's symbolic link; set "
                          "SIMBOARD_STATE\npinhigh: GPIO set-up failed\n"
                    : notprivate(c.refused, "pinhigh"));
      EXPECT_FALSE(exists(trace));
      EXPECT_TRUE(c.local.empty() ? !exists(local)
                                  : !exists(c.local + "/state"));
    }
  }
  // A reader is refused there too, and makes nothing.
  Result shown = finish(start("simboard", {"show"},
                              {{"HOME", dir + "/a"}, {"XDG_RUNTIME_DIR", ""}}));
  EXPECT_EQ(shown.status, 1);
  EXPECT_EQ(shown.err, "simboard: " + dir +
                           "/a: not a directory of this user's or root's that "
                           "only its owner can write to; set SIMBOARD_STATE\n");
  EXPECT_FALSE(exists(dir + "/a/.local"));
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

// A new board is its owner's alone, whatever the umask would leave.
TEST_F(Board, NewBoardIsPrivateWhateverTheUmask) {
  for (mode_t mask : {0000u, 0022u, 0177u, 0777u}) {
    SCOPED_TRACE(mask);
    unlink(state.c_str());
    Result result = run("pinhigh", {"5"}, {{"SIMBOARD_TRACE", ""}},
                        [mask] { umask(mask); });
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(permissions(state), 0600u);
  }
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

// A FIFO is no board either, and a look at one waits for no writer.
TEST_F(Board, FifoIsNoBoardAndHoldsNoOne) {
  ASSERT_EQ(mkfifo(state.c_str(), 0600), 0);
  const std::string refusal =
      "simboard: " + state + ": not a regular file; left as it is\n";
  struct FifoCase {
    const char *program;
    std::vector<std::string> args;
    std::string err;
  };
  const FifoCase cases[] = {
      {"simboard", {"show"}, refusal},
      {"simboard", {"set", "5", "1"}, refusal},
      {"pinhigh", {"5"}, refusal + "pinhigh: GPIO set-up failed\n"},
  };
  for (const FifoCase &c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + c.args[0]);
    Result result = finish(start(c.program, c.args, env), 10);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
    EXPECT_FALSE(exists(trace));
  }
  struct stat st;
  EXPECT_TRUE(lstat(state.c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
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
  EXPECT_EQ(result.out, "5 INPUT HIGH  BCM24  header 18  pull-down\n");
}

// Where each line of a 40-pin board (Pi 2 and later) lies, written from the
// header outwards: header pin, BCM line, wiringPi pin. BCM28-31 are on no
// header pin.
struct HeaderPlace {
  int header;
  int bcm;
  int pin;
};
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
  return place.bcm <= 8;
}

// show tells where each pin lies on a 40-pin board and which pull it has,
// so that a user can wire the turnstile from it; pins a board has no line
// for come last, marked.
TEST_F(Board, ShowGivesEachPinsPlaceOnABoard) {
  ASSERT_EQ(sizeof HEADER / sizeof HEADER[0], 32u);
  std::string rows[32];
  for (const HeaderPlace &place : HEADER) {
    ASSERT_TRUE(place.pin >= 0 && place.pin < 32 && rows[place.pin].empty());
    rows[place.pin] =
        std::to_string(place.pin) + " INPUT HIGH  BCM" +
        std::to_string(place.bcm) +
        (place.header != 0 ? "  header " + std::to_string(place.header)
                           : std::string("  no header pin")) +
        (pulledup(place) ? "  pull-up" : "  pull-down") + "\n";
  }
  std::string expected;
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

// A new board, and a reset one, are as a board at power-on: every pin an
// untouched input, pins 0-31 reading their pull and 32-63 LOW.
TEST_F(Board, ResetPowersEveryPinOnAsAnInputReadingItsPull) {
  BoardState poweredOn = {};
  memcpy(poweredOn.magic, "SIMBOARD", sizeof poweredOn.magic);
  poweredOn.version = BOARD_VERSION;
  poweredOn.pinCount = BOARD_PINS;
  for (const HeaderPlace &place : HEADER)
    poweredOn.pins[place.pin].level = pulledup(place) ? 1 : 0;
  const std::string expected(reinterpret_cast<const char *>(&poweredOn),
                             sizeof poweredOn);

  ASSERT_EQ(simboard({"set", "63", "0"}).status, 0);
  std::string fresh = readfile(state);
  fresh.replace(offsetof(BoardState, pins) + 63 * sizeof(BoardPin),
                sizeof(BoardPin), std::string(sizeof(BoardPin), '\0'));
  EXPECT_EQ(fresh, expected);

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
  unlink(trace.c_str());
  EXPECT_EQ(run("kelvaro", {"4", "5", "6"}).status, 1);
  EXPECT_EQ(traced(), cycle("4", "5", "6", "digitalRead 6 LOW x20000001\n"));

  ASSERT_EQ(simboard({"reset"}).status, 0);
  ASSERT_EQ(run("pinhigh", {"5"}).status, 1);
  EXPECT_EQ(simboard({"show", "5"}).out,
            "5 OUTPUT HIGH  BCM24  header 18  pull-down\n");
  ASSERT_EQ(simboard({"set", "7", "0"}).status, 0);
  EXPECT_EQ(simboard({"show", "7"}).out,
            "7 INPUT LOW  BCM4  header 7  pull-up\n");
  unlink(trace.c_str());
  EXPECT_EQ(run("kelvaro", {"4", "6", "7"}).status, 1);
  EXPECT_EQ(traced(), cycle("4", "6", "7", "digitalRead 7 LOW x20000001\n"));
}

// Each change the tools must not let through: the board unchanged, one line
// on stderr.

TEST_F(Board, SetTakesOnlyAPinAndALevel) {
  ASSERT_EQ(simboard({"set", "5", "1"}).status, 0);
  const std::string before = readfile(state);
  struct SetCase {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  std::vector<SetCase> cases;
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
  EXPECT_EQ(levels(), "0 INPUT HIGH\n5 INPUT LOW\n63 INPUT HIGH\n");
}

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
    SCOPED_TRACE(c.why + std::string(" ") + std::to_string(c.mode));
    ASSERT_EQ(chmod(state.c_str(), c.mode), 0);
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

} // namespace
