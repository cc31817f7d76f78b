// The built daemon run as a child process: what a user sees from the command line.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Outcome {
  int status = -1;  // exit status, or -1 when the child did not exit normally
  std::string out;
  std::string err;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the daemon with the given words; standard output and error go to private files.
Outcome run(const std::vector<std::string>& words) {
  char out_path[] = "/tmp/corvane_cli_out_XXXXXX";
  char err_path[] = "/tmp/corvane_cli_err_XXXXXX";
  int out_fd = mkstemp(out_path);
  int err_fd = mkstemp(err_path);
  EXPECT_GE(out_fd, 0);
  EXPECT_GE(err_fd, 0);

  std::vector<char*> argv;
  std::string binary = CORVANE_BINARY;
  argv.push_back(binary.data());
  std::vector<std::string> copy = words;
  for (auto& w : copy) argv.push_back(w.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out_fd);
  close(err_fd);

  Outcome o;
  EXPECT_EQ(rc, 0) << "cannot start " << binary;
  if (rc == 0) {
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    if (WIFEXITED(wstatus)) o.status = WEXITSTATUS(wstatus);
  }
  o.out = slurp(out_path);
  o.err = slurp(err_path);
  unlink(out_path);
  unlink(err_path);
  return o;
}

// The option names of a usage listing, in listing order.
std::vector<std::string> listedOptions(const std::string& usage) {
  std::vector<std::string> names;
  std::regex option_line("(^|\n)  -([A-Za-z0-9]+) ");
  for (std::sregex_iterator it(usage.begin(), usage.end(), option_line), end; it != end; ++it) {
    names.push_back((*it)[2]);
  }
  return names;
}

const char* const kLogPrefix = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

TEST(Cli, VersionPrintsOneLineAndExitsZero) {
  for (const auto& words :
       std::vector<std::vector<std::string>>{{"-version"}, {"--version=true"}, {"-version", "-loglevel", "verbose"}}) {
    Outcome o = run(words);
    EXPECT_EQ(o.status, 0) << words[0];
    EXPECT_TRUE(std::regex_match(o.out, std::regex(R"(corvane \d+\.\d+\.\d+( \([^\n]+\))?\n)"))) << o.out;
    EXPECT_EQ(o.err, "");
  }
}

TEST(Cli, HelpListsEveryCoreOptionInNameOrderAndExitsTwo) {
  // The core options as users read them; modules add their own entries between these.
  const char* const entries[] = {
      "  -delayICMP int\n    \tDelay ICMP packets for a short period of time, in milliseconds "
      "(default 10)\n",
      "  -loglevel string\n    \tLogging level. (debug, info, warn, error, none) (default "
      "\"info\")\n",
      "  -proxyType string\n    \tProxy handler type (default \"socks\")\n",
      "  -relayICMP bool\n    \tRelay ICMP packets\n",
      "  -rpcPort int\n    \tManagement RPC port. (default 6002)\n",
      "  -sendThrough string\n    \tSend through address. (default \"192.168.0.100\")\n",
      "  -tunAddr string\n    \tTUN interface address (default \"10.255.0.2\")\n",
      "  -tunDns string\n    \tDNS resolvers for TUN interface (only need on Windows) (default "
      "\"223.5.5.5,1.1.1.1\")\n",
      "  -tunGw string\n    \tTUN interface gateway (default \"10.255.0.1\")\n",
      "  -tunMask string\n    \tTUN interface netmask, it should be a prefixlen (a number) for "
      "IPv6 address (default \"255.255.255.0\")\n",
      "  -tunName string\n    \tTUN interface name (default \"tun1\")\n",
      "  -version bool\n    \tPrint version\n",
  };
  for (const char* help : {"-h", "-help", "--help"}) {
    Outcome o = run({help});
    EXPECT_EQ(o.status, 2) << help;
    EXPECT_EQ(o.out, "") << help;
    EXPECT_TRUE(o.err.starts_with("Usage of corvane:\n")) << o.err;
    for (const char* entry : entries) EXPECT_NE(o.err.find(entry), std::string::npos) << entry;
    auto names = listedOptions(o.err);
    EXPECT_GE(names.size(), std::size(entries));
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << o.err;
  }
}

TEST(Cli, MalformedCommandLinesPrintTheErrorAndUsageAndExitTwo) {
  const struct {
    std::vector<std::string> words;
    std::string first_line;
  } cases[] = {
      // Held in the deferred table but requested by no module: not an accepted option.
      {{"-proxyServer", "1.2.3.4:1"}, "flag provided but not defined: -proxyServer"},
      {{"-delayICMP", "ten"}, "invalid value \"ten\" for flag -delayICMP: parse error"},
      {{"-relayICMP=maybe"}, "invalid boolean value \"maybe\" for -relayICMP: parse error"},
      {{"-tunName"}, "flag needs an argument: -tunName"},
      {{"---tunName=x"}, "bad flag syntax: ---tunName=x"},
      // Parsing comes before the version request.
      {{"-version", "-bogus"}, "flag provided but not defined: -bogus"},
  };
  for (const auto& c : cases) {
    Outcome o = run(c.words);
    EXPECT_EQ(o.status, 2) << c.first_line;
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(o.err.starts_with(c.first_line + "\nUsage of corvane:\n  -")) << o.err;
  }
}

TEST(Cli, UnknownLogLevelEndsStartUpWithStatusTwo) {
  Outcome o = run({"-loglevel", "verbose"});
  EXPECT_EQ(o.status, 2);
  EXPECT_TRUE(std::regex_match(o.err, std::regex(std::string(kLogPrefix) + "unsupport logging level\n"))) << o.err;
}

TEST(Cli, KnownLogLevelsInAnyCasePassTheLevelStep) {
  // An interface name longer than any system allows keeps later start-up steps from opening a
  // real device; whatever ends start-up then, it is not the level check.
  for (const char* level : {"DEBUG", "Debug", "none"}) {
    Outcome o = run({"-loglevel", level, "-tunName", "corvane-cli-test-name-too-long"});
    EXPECT_NE(o.status, 2) << level << ": " << o.err;
    EXPECT_NE(o.status, 0) << level;
    EXPECT_EQ(o.err.find("unsupport logging level"), std::string::npos) << o.err;
    // What ends start-up is fatal, and a fatal line is written even at level none.
    EXPECT_TRUE(std::regex_search(o.err, std::regex(std::string("^") + kLogPrefix))) << o.err;
  }
}

}  // namespace
