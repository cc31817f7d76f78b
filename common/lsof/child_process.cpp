/*
 * Spawns a program, drains its standard output through a pipe, then reaps it and turns its wait
 * status into text. FileActions holds the descriptor setup for the spawn and releases it on every
 * return. Reading comes before waiting because a child with more output than the pipe holds would
 * block on its write and never exit.
 */
#include "common/lsof/child_process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace corvane::lsof {
namespace {

// Destroys the actions only if their initialisation succeeded; copying is deleted because two
// owners would destroy the same object twice.
class FileActions {
 public:
  FileActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~FileActions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

Result<ChildOutput> RunChild(const std::string& program, const std::vector<std::string>& args) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return Fail(fmt::format("pipe: {}", errno_text(errno)));
  int read_fd = pipe_fds[0];
  int write_fd = pipe_fds[1];

  FileActions actions;
  if (!actions.ok() ||
      posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0) != 0 ||
      posix_spawn_file_actions_adddup2(actions.get(), write_fd, 1) != 0 ||
      posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0) != 0) {
    close(read_fd);
    close(write_fd);
    return Fail(fmt::format("exec: \"{}\": cannot prepare the child", program));
  }

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), actions.get(), nullptr, argv.data(), environ);
  // While the parent holds a write end, read never reports end of file and the loop below would
  // hang.
  close(write_fd);
  // posix_spawnp returns its error number rather than setting errno.
  if (rc != 0) {
    close(read_fd);
    return Fail(fmt::format("exec: \"{}\": {}", program, errno_text(rc)), rc);
  }

  ChildOutput result;
  char chunk[4096];
  int read_error = 0;
  for (;;) {
    ssize_t n = read(read_fd, chunk, sizeof chunk);
    if (n > 0) {
      result.output.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // The error is kept for later so that the child is still reaped and does not stay a zombie.
      read_error = errno;
      break;
    }
  }
  close(read_fd);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(fmt::format("wait: {}", errno_text(errno)));
  }
  if (read_error != 0) return Fail(fmt::format("read: {}", errno_text(read_error)));
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    result.failure = fmt::format("exit status {}", WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    result.failure = fmt::format("signal: {}", strsignal(WTERMSIG(status)));
  }
  return result;
}

}  // namespace corvane::lsof
