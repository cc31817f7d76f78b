// The three DNS feature modules as a user meets them: their options in the usage listing and
// what their post-parse actions do with bad settings. Every run stops before the TUN device is
// touched (a help request, a fatal range, or an unknown log level right after the post-parse
// actions).
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct Outcome {
  int status = -1;
  std::string output;  // standard output and error together
};

Outcome RunDaemon(const std::string& words) {
  std::string command = std::string(CORVANE_BINARY) + " " + words + " 2>&1 </dev/null";
  Outcome o;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return o;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) o.output.append(buf, n);
  int raw = ::pclose(p);
  if (WIFEXITED(raw)) o.status = WEXITSTATUS(raw);
  return o;
}

TEST(DnsModules, UsageListsTheirOptionsWithHelpAndDefaults) {
  Outcome o = RunDaemon("-h");
  EXPECT_EQ(o.status, 2);
  for (const char* text : {"-disableDNSCache", "Disable DNS cache", "-dnsFallback",
                           "Enable DNS fallback over TCP (overrides the UDP proxy handler).", "-fakeDns",
                           "Enable Fake DNS", "-fakeDnsMinIP", "Minimum fake IP used by Fake DNS", "\"172.30.0.0\"",
                           "-fakeDnsMaxIP", "Maximum fake IP used by Fake DNS", "\"172.30.16.255\"", "-fakeDnsCacheDir",
                           "Cache directory used by Fake DNS"}) {
    EXPECT_THAT(o.output, HasSubstr(text));
  }
}

TEST(DnsModules, FakeDnsRefusesAnUnusableRangeAtStartUp) {
  Outcome inverted = RunDaemon("-fakeDns -fakeDnsMinIP 172.30.16.255 -fakeDnsMaxIP 172.30.0.0");
  EXPECT_EQ(inverted.status, 1);
  EXPECT_THAT(inverted.output, HasSubstr("Invalid Fake DNS range: fakeDnsMinIP 172.30.16.255 is "
                                         "above fakeDnsMaxIP 172.30.0.0\n"));
  Outcome bad_min = RunDaemon("-fakeDns -fakeDnsMinIP 172.30.0");
  EXPECT_EQ(bad_min.status, 1);
  EXPECT_THAT(bad_min.output, HasSubstr("Invalid Fake DNS range: fakeDnsMinIP \"172.30.0\" is not an IP address\n"));
  Outcome bad_max = RunDaemon("-fakeDns -fakeDnsMaxIP nowhere");
  EXPECT_EQ(bad_max.status, 1);
  EXPECT_THAT(bad_max.output, HasSubstr("Invalid Fake DNS range: fakeDnsMaxIP \"nowhere\" is not an IP address\n"));
  // Without -fakeDns the range is never looked at.
  Outcome off = RunDaemon("-fakeDnsMinIP 172.30.16.255 -fakeDnsMaxIP 172.30.0.0 -loglevel bogus");
  EXPECT_EQ(off.status, 2);
  EXPECT_THAT(off.output, Not(HasSubstr("Fake DNS")));
}

TEST(DnsModules, FakeDnsDamagedCacheIsWarnedAboutAndStartUpGoesOn) {
  std::string tmpl =
      (std::filesystem::temp_directory_path() / ("dns_modules_test_" + std::to_string(::getpid()) + "_XXXXXX"))
          .string();
  std::string dir = ::mkdtemp(tmpl.data());
  std::ofstream(dir + "/fakedns.cache") << "\n2887647233,a.example\nx\n";
  Outcome o = RunDaemon("-fakeDns -fakeDnsCacheDir " + dir + " -loglevel bogus");
  std::filesystem::remove_all(dir);
  EXPECT_THAT(o.output, HasSubstr("Restoring Fake DNS records from cache...\n"));
  EXPECT_THAT(o.output, HasSubstr("Fake DNS cache line 1 skipped: invalid cache content: parsing "
                                  "\"\": invalid syntax: \"\"\n"));
  EXPECT_THAT(o.output, HasSubstr("Fake DNS cache line 3 skipped: invalid cache content: \"x\"\n"));
  EXPECT_THAT(o.output, Not(HasSubstr("Error starting Fake DNS")));
  // Start-up went on to the next step, which then refused the log level.
  EXPECT_THAT(o.output, HasSubstr("unsupport logging level"));
  EXPECT_EQ(o.status, 2);
}

}  // namespace
