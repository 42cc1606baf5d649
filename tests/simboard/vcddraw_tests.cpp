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

// A dump of one wire, a, at a timescale.
std::string scaled(const std::string &timescale, const std::string &changes) {
  return "$timescale " + timescale +
         " $end\n$var wire 1 ! a $end\n$enddefinitions $end\n" + changes;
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
       "18446744073.709551615 s\n"},
      {"the largest timestamp at 100 s",
       scaled("100 s", "#18446744073709551615\n1!\n"),
       "a  ‾‾‾\n   1 steps, one per timestamp, from 1844674407370955161500 s "
       "to 1844674407370955161500 s\n"},
      {"a long id, matched whole",
       onewire("abcdefghijk", "#1\n1abcdefghijk\n#2\n#2\n0abcdefghijk\n"),
       "a  ‾‾‾\\__\n   2 steps, one per timestamp, from 1 ns to 2 ns\n"},
      // Each time in the timescale, in the unit that reads best.
      {"1 us", scaled("1 us", "#0\n1!\n#1000\n0!\n"),
       "a  ‾‾‾\\__\n   2 steps, one per timestamp, from 0 µs to 1 ms\n"},
      {"1ms", scaled("1ms", "#0\n1!\n#20\n0!\n"),
       "a  ‾‾‾\\__\n   2 steps, one per timestamp, from 0 ms to 20 ms\n"},
      {"10 ps", scaled("10 ps", "#0\n1!\n#100\n0!\n"),
       "a  ‾‾‾\\__\n   2 steps, one per timestamp, from 0 ps to 1 ns\n"},
      {"100 fs", scaled("100 fs", "#3\n1!\n#123456789\n0!\n"),
       "a  ‾‾‾\\__\n   2 steps, one per timestamp, from 300 fs to "
       "12.3456789 µs\n"},
      {"1 s", scaled("1 s", "#1\n1!\n#86400\n0!\n"),
       "a  ‾‾‾\\__\n   2 steps, one per timestamp, from 1 s to 86400 s\n"},
      // Sections other than the definitions are text up to $end.
      {"$version and $date",
       "$version build #42 $end\n$date 5 Jan 2027, #1 0! $end\n" +
           onewire("!", "#1\n1!\n"),
       "a  ‾‾‾\n   1 steps, one per timestamp, from 1 ns to 1 ns\n"},
      {"an unknown section and a long word in a comment",
       "$attrbegin misc 07 pin 1 $end\n$comment " + std::string(300, 'w') +
           " $end\n" + onewire("!", "#1\n1!\n"),
       "a  ‾‾‾\n   1 steps, one per timestamp, from 1 ns to 1 ns\n"},
      // $dumpvars before the first timestamp gives the levels it starts at.
      {"$dumpvars before any time",
       onewire("!", "$dumpvars\n1!\n$end\n#5\n#7\n0!\n"),
       "a  ‾‾‾\\__\n   2 steps, one per timestamp, from 5 ns to 7 ns\n"},
      {"$dumpall, $dumpoff and $dumpon after it",
       onewire("!", "#0\n$dumpvars 0! $end\n#1\n$dumpall 1! $end\n#2\n"
                    "$dumpoff x! $end\n#3\n$dumpon 0! $end\n"),
       "a  ___/‾‾xxx___\n   4 steps, one per timestamp, from 0 ns to 3 ns\n"},
      {"z apart from x", onewire("!", "#0\nz!\n#1\nX!\n#2\nZ!\n#3\n1!\n"),
       "a  ---xxx---‾‾‾\n   4 steps, one per timestamp, from 0 ns to 3 ns\n"},
      {"one name in two scopes",
       "$scope module p $end\n$var wire 1 ! a $end\n$upscope $end\n"
       "$scope module q $end\n$var wire 1 \" a $end\n$var wire 1 # b $end\n"
       "$upscope $end\n$enddefinitions $end\n#0\n1!\n0\"\n1#\n",
       "p.a  ‾‾‾\nq.a  ___\nb    ‾‾‾\n     1 steps, one per timestamp, from "
       "0 ns to 0 ns\n"},
      {"one id in two scopes, a bit select",
       "$scope module top $end\n$var wire 1 ! clk $end\n$scope module dut "
       "$end\n$var wire 1 ! clk $end\n$var reg 1 \" q [3] $end\n$upscope "
       "$end\n$upscope $end\n$enddefinitions $end\n#0\n1!\n0\"\n#1\n0!\n",
       "top.clk      ‾‾‾\\__\ntop.dut.clk  ‾‾‾\\__\nq[3]         ______\n"
       "             2 steps, one per timestamp, from 0 ns to 1 ns\n"},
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
  // onewire's changes start on line 6.
  const RefusalCase cases[] = {
      {"no file", "", dir + "/none", "No such file or directory"},
      {"notes", "", dir + "/notes",
       "line 1: 'my' is not a section, a timestamp or a change"},
      {"beyond 64 bits", onewire("!", "#18446744073709551616\n1!\n"), dump,
       "line 6: a timestamp beyond 64 bits"},
      {"negative", onewire("!", "#0\n1!\n#-5\n0!\n"), dump,
       "line 8: a negative timestamp"},
      {"malformed", onewire("!", "#0\n1!\n#5ns\n0!\n"), dump,
       "line 8: a malformed timestamp"},
      {"backwards", onewire("!", "#5\n1!\n#4\n0!\n"), dump,
       "line 8: a timestamp going backwards, from 5 to 4"},
      {"a shorter id", onewire("abcdefgh", "#1\n1abcdefg\n"), dump,
       "line 7: a change of 'abcdefg', a wire not declared"},
      {"a longer id", onewire("abcdefg", "#1\n1abcdefgh\n"), dump,
       "line 7: a change of 'abcdefgh', a wire not declared"},
      {"65 wires", manywires(65), dump,
       "line 66: more wires than can be drawn"},
      {"65 steps", onewire("!", steps(65)), dump,
       "line 134: more than 64 steps: more changes than can be drawn"},
      {"a vector's change", onewire("!", "#1\nb10 !\n"), dump,
       "line 7: 'b10', a change of a vector or a real: only 1-bit wires are "
       "drawn"},
      {"a real's change", onewire("!", "#1\nr1.5e3 !\n"), dump,
       "line 7: 'r1.5e3', a change of a vector or a real: only 1-bit wires are "
       "drawn"},
      {"a vector",
       "$var wire 8 ! bus [7:0] $end\n$enddefinitions $end\n#0\nb0 !\n", dump,
       "line 1: a $var of width '8': only 1-bit wires are drawn, not vectors"},
      {"a long word", onewire(std::string(256, 'i'), "#1\n"), dump,
       "line 3: a word longer than 255 characters"},
      {"a long word before a timestamp",
       onewire("!", "#1\n" + std::string(300, 'a') + "\n#2\n"), dump,
       "line 7: a word longer than 255 characters"},
      {"a word of junk", onewire("!", "#1\nbar\n"), dump,
       "line 7: 'bar' is not a section, a timestamp or a change"},
      {"a lone word", onewire("!", "#1\n1!\nhello\n"), dump,
       "line 8: 'hello' is not a section, a timestamp or a change"},
      {"junk with control characters", onewire("!", "#1\n\x1b[2J\n"), dump,
       "line 7: '\\x1b[2J' is not a section, a timestamp or a change"},
      {"an $end of nothing", onewire("!", "#1\n$end\n"), dump,
       "line 7: '$end' closes no section"},
      {"an $upscope of no scope", "$var wire 1 ! a $end\n$upscope $end\n", dump,
       "line 2: an $upscope with no $scope open"},
      {"no $enddefinitions at all", "$var wire 1 ! a $end\n\n", dump,
       "line 3: the end of the file before $enddefinitions"},
      {"a timestamp before $enddefinitions", "$var wire 1 ! a $end\n#0\n1!\n",
       dump, "line 2: a timestamp before $enddefinitions"},
      {"$dumpvars before $enddefinitions",
       "$var wire 1 ! a $end\n$dumpvars 1! $end\n", dump,
       "line 2: a $dumpvars before $enddefinitions"},
      {"a $var after $enddefinitions",
       onewire("!", "#1\n$var wire 1 \" b $end\n"), dump,
       "line 7: a $var after $enddefinitions"},
      {"a timestamp in $dumpvars", onewire("!", "$dumpvars\n1!\n#1\n$end\n"),
       dump, "line 8: '#1' in a $dumpvars, where only changes may be"},
      {"a comment with no $end", onewire("!", "#1\n1!\n$comment\nto the end\n"),
       dump, "line 8: a $comment with no $end"},
      {"a $var with no $end", "$var wire 1 ! a\n", dump,
       "line 1: a $var with no $end"},
      {"a timescale of 3 ns", "$timescale 3 ns $end\n", dump,
       "line 1: a $timescale of '3ns', not 1, 10 or 100 of s, ms, us, ns, ps "
       "or "
       "fs"},
      {"a timescale of 1 ks", "$timescale 1ks $end\n", dump,
       "line 1: a $timescale of '1ks', not 1, 10 or 100 of s, ms, us, ns, ps "
       "or "
       "fs"},
      {"no wires", "$enddefinitions $end\n#0\n", dump,
       "line 3: no wires: not a waveform"},
      {"no timestamp", onewire("!", "$dumpvars 1! $end\n"), dump,
       "line 7: no timestamp: not a waveform"},
      {"a file too large", onewire("!", "#1\n1!\n") + std::string(1 << 20, ' '),
       dump, "larger than a megabyte: not a waveform to draw"},
      {"a device that never ends", "", "/dev/zero",
       "not a regular file or a pipe"},
      {"a directory", "", dir, "not a regular file or a pipe"},
      {"a FIFO with no writer", "", fifo, "empty: not a waveform"},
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
      {"wave", "--low", "a=LOW is open", dump},
      {"wave", "--svg", "--low", dump},
      {"wave", "--svg", "--low", "a", dump},
      {"wave", "--svg", "--low", "=open", dump},
      {"wave", "--svg", "--low", "a=open"},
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
    // Of the name, only its escaped text reached the picture, in its row,
    // its title and its description: with that put back as a plain name as
    // wide, of a letter the picture has nowhere else, it is that name's
    // picture byte for byte.
    size_t width = 0;
    for (size_t at = 0; at < c.text.size(); ++at, ++width)
      if (c.text[at] == '&')
        at = c.text.find(';', at);
    const std::string plain(width, 'Q');
    writefile(dir + "/plain.vcd", onewire("!", "#1\n1!\n", plain));
    std::string expected = simboard({"wave", "--svg", dir + "/plain.vcd"}).out;
    int names = 0;
    for (size_t name = expected.find(plain); name != std::string::npos;
         name = expected.find(plain, name + c.text.size()), ++names)
      expected.replace(name, width, c.text);
    EXPECT_EQ(names, 3) << expected;
    EXPECT_EQ(drawn.out, expected);
    for (char byte : drawn.out)
      EXPECT_TRUE(byte == '\n' || (byte >= ' ' && byte < 0x7f)) << (int)byte;
    EXPECT_EQ(simboard({"wave", "--svg", dir + "/dump.vcd"}).out, drawn.out);
  }
}

// The picture is one image to a screen reader, titled with its wires'
// names and described: each wire's levels with the times they start at, and
// what LOW means on a wire where the caller says so. A level not driven is
// a line of its own, halfway.
// Four figures, unless two steps of different times would then share one
// label: a bounce of 300 ns some milliseconds in, as a slow host records it.
TEST_F(Board, WaveSvgLabelsEveryStepApart) {
  const std::string dump = dir + "/dump.vcd";
  writefile(dump, "$scope module m $end\n$var wire 1 ! a $end\n$upscope "
                  "$end\n$enddefinitions $end\n#0\n0!\n#1162100\n1!\n"
                  "#1162400\n0!\n#2026000\n1!\n");
  Result drawn = simboard({"wave", "--svg", dump});
  EXPECT_EQ(drawn.status, 0);
  EXPECT_EQ(drawn.err, "");
  for (const char *label :
       {">0 ns<", ">1.1621 ms<", ">1.1624 ms<", ">2.026 ms<"})
    EXPECT_NE(drawn.out.find(label), std::string::npos) << label << drawn.out;
  writefile(dump, "$scope module m $end\n$var wire 1 ! a $end\n$upscope "
                  "$end\n$enddefinitions $end\n#0\n0!\n#1162100\n1!\n"
                  "#2026000\n0!\n");
  drawn = simboard({"wave", "--svg", dump});
  EXPECT_NE(drawn.out.find(">1.162 ms<"), std::string::npos) << drawn.out;
}

TEST_F(Board, WaveSvgTellsAScreenReaderWhatItShows) {
  const std::string dump = dir + "/dump.vcd";
  writefile(dump, "$timescale 1 us $end\n$scope module p $end\n$var wire 1 ! a "
                  "$end\n$upscope $end\n$scope module q $end\n$var wire 1 \" a "
                  "$end\n$var wire 1 # door $end\n$upscope $end\n"
                  "$enddefinitions $end\n#0\n1!\nz\"\n1#\n#1500\n0#\n0\"\n"
                  "#2000\n1#\n");
  Result drawn = simboard({"wave", "--svg", "--low", "door=the door <open>",
                           "--low", "p.a=a \x01 line", dump});
  EXPECT_EQ(drawn.status, 0);
  EXPECT_EQ(drawn.err, "");
  EXPECT_NE(drawn.out.find("\" role=\"img\" aria-labelledby=\"title desc\" "),
            std::string::npos)
      << drawn.out;
  EXPECT_NE(
      drawn.out.find(
          "\n<title id=\"title\">Timing diagram of p.a, q.a and door</title>\n"
          "<desc id=\"desc\">3 steps, one per timestamp, not to scale, from 0 "
          "&#181;s to 2 ms. p.a: HIGH. q.a: not driven, LOW at 1.5 ms. door: "
          "HIGH, LOW at 1.5 ms, HIGH at 2 ms. LOW on door: the door "
          "&lt;open&gt;. LOW on p.a: a \\x01 line.</desc>\n"),
      std::string::npos)
      << drawn.out;
  // q.a is not driven for its first step: a line halfway across its row.
  EXPECT_NE(drawn.out.find("stroke-dasharray=\"6 3\">\n<line x1=\"68\" "
                           "y1=\"76\" x2=\"132\" y2=\"76\"/>\n</g>"),
            std::string::npos)
      << drawn.out;
  Result wrong = simboard({"wave", "--svg", "--low", "a=open", dump});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.out, "");
  EXPECT_EQ(wrong.err,
            "simboard: " + dump + ": --low names 'a', no wire drawn\n");
}

} // namespace
