// SPDX-License-Identifier: ISC
// simboard wave (vcddraw.cpp): a recorded waveform drawn as a timing diagram,
// and what it refuses to draw.
#include "board.h"

namespace {

using namespace boardtests;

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

// A dump of one wire, a unless named, with the given changes.
std::string onewire(const std::string &id, const std::string &changes,
                    const std::string &name = "a") {
  return "$timescale 1ns $end\n$scope module board $end\n$var wire 1 " + id +
         " " + name + " $end\n$upscope $end\n$enddefinitions $end\n" + changes;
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

std::string steps(int count) {
  std::string changes;
  for (int step = 0; step < count; ++step)
    changes +=
        "#" + std::to_string(step) + "\n" + (step % 2 == 0 ? "1!\n" : "0!\n");
  return changes;
}

// The diagram of steps(count): HIGH, then a fall and a rise in turn.
std::string stepsdrawn(int count) {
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
  std::string mebibyte = onewire("!", "#1\n1!\n");
  mebibyte += std::string((1u << 20) - mebibyte.size(), ' ');
  // Clears the screen, sets the terminal's title, and more.
  const std::string hostile = "\x1b[2J\x1b]0;t\x07\x7f\xc2\x9b\x01";
  const std::string shown = "\\x1b[2J\\x1b]0;t\\x07\\x7f\\xc2\\x9b\\x01";
  const DrawCase cases[] = {
      {"64 steps", onewire("!", steps(64)), stepsdrawn(64)},
      {"exactly a megabyte", mebibyte,
       "a  ‾‾‾\n   1 steps, one per timestamp, from 1 ns to 1 ns\n"},
      {"words in comments",
       "$comment $var wire 1 ? ghost $end\n" +
           onewire("!", "#1\n1!\n$comment #0 0! b1 ! $end\n#2\n0!\n"),
       "a  ‾‾‾\\__\n   2 steps, one per timestamp, from 1 ns to 2 ns\n"},
      {"control characters in a name", onewire("!", "#1\n1!\n", hostile),
       shown + "  ‾‾‾\n" + std::string(shown.size(), ' ') +
           "  1 steps, one per timestamp, from 1 ns to 1 ns\n"},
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
  // The picture refuses what the text refuses.
  for (bool svg : {false, true})
    for (const RefusalCase &c : cases) {
      SCOPED_TRACE(c.name + (svg ? ", as SVG" : ""));
      if (!c.dump.empty())
        writefile(c.path, c.dump);
      // A writer that keeps the FIFO open.
      int writer = c.path == held ? open(held.c_str(), O_RDWR | O_CLOEXEC) : -1;
      std::vector<std::string> args = {"wave", c.path};
      if (svg)
        args.insert(args.begin() + 1, "--svg");
      auto begin = std::chrono::steady_clock::now();
      Result result =
          finish(start("simboard", args, {{"SIMBOARD_STATE", state}}), 10);
      double seconds = secondssince(begin);
      if (writer >= 0)
        close(writer);
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, "simboard: " + c.path + ": " + c.error + "\n");
      EXPECT_LT(seconds, 5.0);
    }
}

// wave takes one file, and --svg only before it.
TEST_F(Board, WaveTakesAFileAndAtMostSvg) {
  const std::string dump = dir + "/dump.vcd";
  writefile(dump, onewire("!", "#1\n1!\n"));
  const std::vector<std::string> wrong[] = {
      {"wave"},
      {"wave", "--svg"},
      {"wave", dump, dump},
      {"wave", dump, "--svg"},
      {"wave", "--svg", dump, dump},
      {"wave", "--text", dump},
  };
  for (const std::vector<std::string> &args : wrong) {
    SCOPED_TRACE(std::to_string(args.size()) + " words");
    Result result = simboard(args);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, USAGE);
  }
}

// The SVG picture's text is a name's bytes as the terminal shows them, with
// XML's own characters as references: no name can close its text, open an
// element, hide the rest of the picture in a comment or a CDATA section, or
// put a byte in it that no XML may hold. The same dump gives the same bytes.
TEST_F(Board, WaveSvgEscapesEveryName) {
  struct NameCase {
    std::string name;
    std::string text;
  };
  const NameCase cases[] = {
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"&", "&amp;"},
      {"&amp;", "&amp;amp;"},
      {"\"quoted'", "&quot;quoted&#39;"},
      {"]]>", "]]&gt;"},
      {"<!--", "&lt;!--"},
      {"<![CDATA[", "&lt;![CDATA["},
      {"<?xml", "&lt;?xml"},
      {"\x01\x1b[2J\x7f", "\\x01\\x1b[2J\\x7f"},
      {"\xc2\x9b\xff", "\\xc2\\x9b\\xff"},
      {"pin4", "pin4"},
  };
  for (const NameCase &c : cases) {
    SCOPED_TRACE(c.text);
    writefile(dir + "/dump.vcd", onewire("!", "#1\n1!\n", c.name));
    Result drawn = simboard({"wave", "--svg", dir + "/dump.vcd"});
    EXPECT_EQ(drawn.status, 0);
    EXPECT_EQ(drawn.err, "");
    EXPECT_NE(
        drawn.out.find("\n<text x=\"16\" y=\"41\">" + c.text + "</text>\n"),
        std::string::npos)
        << drawn.out;
    // Of the name, only its escaped text reached the picture: with that put
    // back as a plain name as wide, it is that name's picture byte for byte.
    size_t width = 0;
    for (size_t at = 0; at < c.text.size(); ++at, ++width)
      if (c.text[at] == '&')
        at = c.text.find(';', at);
    const std::string plain(width, 'n');
    writefile(dir + "/plain.vcd", onewire("!", "#1\n1!\n", plain));
    std::string expected = simboard({"wave", "--svg", dir + "/plain.vcd"}).out;
    size_t name = expected.find(">" + plain + "<");
    ASSERT_NE(name, std::string::npos) << expected;
    EXPECT_EQ(drawn.out, expected.replace(name + 1, width, c.text));
    for (char byte : drawn.out)
      EXPECT_TRUE(byte == '\n' || (byte >= ' ' && byte < 0x7f)) << (int)byte;
    EXPECT_EQ(simboard({"wave", "--svg", dir + "/dump.vcd"}).out, drawn.out);
  }
}

} // namespace
