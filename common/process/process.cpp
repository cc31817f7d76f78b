#include "common/process/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

extern char** environ;

namespace corvane::process {
namespace {

using Clock = std::chrono::steady_clock;

std::string errno_text(int err) { return std::strerror(err); }

// posix_spawn's two attribute blocks, released on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    attr_ok_ = posix_spawnattr_init(&attr_) == 0;
    actions_ok_ = posix_spawn_file_actions_init(&actions_) == 0;
  }
  ~SpawnSetup() {
    if (attr_ok_) posix_spawnattr_destroy(&attr_);
    if (actions_ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // The child's descriptors and signal state as the header promises.
  bool prepare(int output_fd, bool combine_stderr) {
    if (!attr_ok_ || !actions_ok_) return false;
    sigset_t none;
    sigemptyset(&none);
    // Every catchable signal back to its default: a disposition of SIG_IGN would otherwise
    // survive the exec.
    sigset_t all;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP;
#ifdef POSIX_SPAWN_CLOEXEC_DEFAULT
    // macOS: every descriptor not named in the file actions is closed in the child, including
    // those the daemon inherited without close-on-exec from whoever started it.
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
    return posix_spawnattr_setflags(&attr_, flags) == 0 && posix_spawnattr_setsigmask(&attr_, &none) == 0 &&
           posix_spawnattr_setsigdefault(&attr_, &all) == 0 && posix_spawnattr_setpgroup(&attr_, 0) == 0 &&
           posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0 &&
           posix_spawn_file_actions_adddup2(&actions_, output_fd, STDOUT_FILENO) == 0 &&
           (combine_stderr
                ? posix_spawn_file_actions_adddup2(&actions_, output_fd, STDERR_FILENO) == 0
                : posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0) == 0) &&
           close_the_rest();
  }
  const posix_spawnattr_t* attr() const { return &attr_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  // Descriptors the daemon inherited from whoever started it (without close-on-exec) stay out
  // of the child as well.
  bool close_the_rest() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    return posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1) == 0;
#else
    return true;
#endif
  }

  posix_spawnattr_t attr_{};
  posix_spawn_file_actions_t actions_{};
  bool attr_ok_ = false;
  bool actions_ok_ = false;
};

// Milliseconds left until `deadline` for poll(): -1 without a deadline, never below 0.
int poll_timeout(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

bool passed(const std::optional<Clock::time_point>& deadline) { return deadline && Clock::now() >= *deadline; }

// Reaps the child: waits up to the deadline, returns false when it is still running then.
bool reap_before(pid_t pid, int& status, const std::optional<Clock::time_point>& deadline) {
  if (!deadline) {
    while (waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return true;  // not ours to reap any more: nothing to wait for
    }
    return true;
  }
  // A child that closed its output usually exits at once; the naps grow so that one that does
  // not costs little until the deadline.
  auto nap = std::chrono::microseconds(50);
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return true;
    if (passed(deadline)) return false;
    std::this_thread::sleep_for(
        std::min(nap, std::chrono::duration_cast<std::chrono::microseconds>(*deadline - Clock::now())));
    nap = std::min(nap * 2, std::chrono::microseconds(10'000));
  }
}

void kill_group(pid_t pid) {
  ::kill(-pid, SIGKILL);  // the child leads its own group: this reaches what it started too
  ::kill(pid, SIGKILL);   // in case it left the group
}

}  // namespace

Result<ChildOutput> RunChild(const std::vector<std::string>& args, const Options& options) {
  if (args.empty() || args[0].empty()) return Fail("exec: no command");
  const std::string& program = args[0];
  std::optional<Clock::time_point> deadline;
  if (options.time_limit.count() > 0) deadline = Clock::now() + options.time_limit;

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail(fmt::format("pipe: {}", errno_text(errno)));
  const int read_fd = fds[0];
  const int write_fd = fds[1];

  SpawnSetup setup;
  if (!setup.prepare(write_fd, options.combine_stderr)) {
    close(read_fd);
    close(write_fd);
    return Fail(fmt::format("exec: \"{}\": cannot prepare the child", program));
  }
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(), environ);
  close(write_fd);
  if (rc != 0) {
    close(read_fd);
    return Fail(fmt::format("exec: \"{}\": {}", program, errno_text(rc)), rc);
  }

  ChildOutput result;
  int read_error = 0;
  bool timed_out = false;
  char chunk[4096];
  for (;;) {
    pollfd p{read_fd, POLLIN, 0};
    int ready = poll(&p, 1, poll_timeout(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      read_error = errno;
      break;
    }
    if (ready == 0) {
      if (passed(deadline)) {
        timed_out = true;
        break;
      }
      continue;
    }
    ssize_t n = read(read_fd, chunk, sizeof chunk);
    if (n > 0) {
      result.output.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR && errno != EAGAIN) {
      read_error = errno;
      break;
    }
  }
  close(read_fd);

  int status = 0;
  if (timed_out || !reap_before(pid, status, deadline)) {
    timed_out = true;
    kill_group(pid);
    reap_before(pid, status, std::nullopt);
  }
  if (timed_out) {
    return Fail(fmt::format("\"{}\" killed after its time limit of {} ms", program, options.time_limit.count()),
                kTimedOut);
  }
  if (read_error != 0) return Fail(fmt::format("read: {}", errno_text(read_error)));
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    result.failure = fmt::format("exit status {}", WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    result.failure = fmt::format("signal: {}", strsignal(WTERMSIG(status)));
  }
  return result;
}

}  // namespace corvane::process
