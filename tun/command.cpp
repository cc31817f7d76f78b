#include "tun/command.h"

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace corvane::tun {

CommandResult RunCommand(const std::vector<std::string>& args, bool combine_stderr) {
  CommandResult r;
  if (args.empty()) {
    r.status = Fail("exec: no command");
    return r;
  }
  int fds[2];
  if (pipe(fds) != 0) {
    r.status = Fail(std::string("pipe: ") + std::strerror(errno));
    return r;
  }
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  if (combine_stderr) posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    r.status = Fail("exec: \"" + args[0] + "\": " + std::strerror(rc));
    return r;
  }
  char buf[4096];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      r.output.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    r.status = Fail("exit status " + std::to_string(WEXITSTATUS(status)));
  } else if (WIFSIGNALED(status)) {
    r.status = Fail(std::string("signal: ") + strsignal(WTERMSIG(status)));
  }
  return r;
}

Result<void> CommandOutcome(const CommandResult& r) {
  if (r.status) return Ok();
  if (r.output.empty()) return Fail(r.status.error());
  return Fail(r.status.error().text() + ", output: " + r.output);
}

}  // namespace corvane::tun
