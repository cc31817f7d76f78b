/*
 * Pins down the exact argument lists and the parsing of sample output, without starting lsof or
 * ps. The parser tests compare error texts as well as values, so rewording a message in the
 * parsers breaks them.
 */
#include "common/lsof/command_text.h"

#include <gtest/gtest.h>

namespace corvane::lsof {
namespace {

using Args = std::vector<std::string>;

TEST(LsofArguments, SelectorPerNetwork) {
  EXPECT_EQ(LsofArguments("", "tcp", "10.0.0.2", 51000), (Args{"-n", "-P", "-Fc", "-itcp@10.0.0.2:51000"}));
  // lsof accepts IPv6 addresses only in brackets.
  EXPECT_EQ(LsofArguments("", "tcp", "fd00::2", 443), (Args{"-n", "-P", "-Fc", "-itcp@[fd00::2]:443"}));
  EXPECT_EQ(LsofArguments("", "udp", "10.0.0.2", 53), (Args{"-n", "-P", "-Fc", "-iudp:53"}));
  // An unknown network still fills the selector's place with an empty argument.
  EXPECT_EQ(LsofArguments("", "icmp", "10.0.0.2", 1), (Args{"-n", "-P", "-Fc", ""}));
}

TEST(LsofArguments, LeavesOutOurOwnExecutable) {
  EXPECT_EQ(LsofArguments("corvane", "udp", "", 53), (Args{"-c", "^corvane", "-n", "-P", "-Fc", "-iudp:53"}));
  // lsof refuses a longer name outright, which would make every lookup fail.
  EXPECT_EQ(LsofArguments("corvane_lsof_lookup_test", "udp", "", 53)[1], "^corvane_lsof_lo");
}

TEST(PsArguments, AsksForParentAndCommand) {
  EXPECT_EQ(PsArguments(4242), (Args{"-p", "4242", "-o", "ppid=", "-o", "comm="}));
}

TEST(ParsePidField, FirstProcessLine) {
  EXPECT_EQ(*ParsePidField("p812\ncsshd\np900\ncbash\n"), 812);
  // The tag decides, not the position, so a command line ahead of the process line is skipped.
  EXPECT_EQ(*ParsePidField("cfirst\np77\n"), 77);
  EXPECT_EQ(ParsePidField("").error().text(), "not found");
  EXPECT_EQ(ParsePidField("cname\n").error().text(), "not found");
  EXPECT_EQ(ParsePidField("p12x\n").error().text(), "not a number");
  // A bare tag counts as a line that was found, which is why this is "not a number" and not "not
  // found".
  EXPECT_EQ(ParsePidField("p\n").error().text(), "not a number");
}

TEST(ParseCommandField, UnquotesTheFirstCommandLine) {
  // The doubled backslash puts the four characters \x20 into the input, as an escaped blank; the
  // second process's name is ignored.
  EXPECT_EQ(*ParseCommandField("p1\ncmy\\x20tool\np2\ncother\n"), "my tool");
  EXPECT_EQ(ParseCommandField("p1\n").error().text(), "not found");
  EXPECT_EQ(ParseCommandField("p1\ncbad\\q\n").error().text(), "failed to unquote process name bad\\q: invalid syntax");
}

TEST(ParsePsOutput, ParentAndLastPathElement) {
  struct Case {
    std::string_view output;
    int ppid;
    std::string command;
  };
  // Blanks inside a command survive, even two in a row, while the cut at the last slash also
  // shortens names that are not paths, such as "kworker/0:1-events".
  const Case cases[] = {
      {" 8316 python3\n", 8316, "python3"},          {"1 /usr/sbin/sshd\n", 1, "sshd"},
      {"  42 /opt/My App/my tool\n", 42, "my tool"}, {"7 kworker/0:1-events\n", 7, "0:1-events"},
      {"3 two  blanks\n", 3, "two  blanks"},
  };
  for (const Case& c : cases) {
    auto got = ParsePsOutput(c.output);
    ASSERT_TRUE(got) << c.output << got.error().text();
    EXPECT_EQ(got->ppid, c.ppid) << c.output;
    EXPECT_EQ(got->command, c.command) << c.output;
  }
  EXPECT_EQ(ParsePsOutput("").error().text(), "not found");
  // Trimming leaves "812" with no blank in it, so a number without a command counts as nothing
  // found.
  EXPECT_EQ(ParsePsOutput("  812  \n").error().text(), "not found");
  EXPECT_EQ(ParsePsOutput("x12 bash\n").error().text(), "not a number");
}

}  // namespace
}  // namespace corvane::lsof
