// Test helper: the first bytes a real client program sends to a server.
//
// Listens on an ephemeral loopback port, starts the client with "{port}" in its arguments
// replaced by that port, and collects what the client writes until `enough` says the bytes are
// complete or the client goes quiet; then drops the connection and stops the client.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace ondrix::common::protocol::testing {

inline std::vector<std::byte> FirstBytes(std::vector<std::string> argv,
                                         const std::function<bool(const std::vector<std::byte>&)>& enough) {
  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (ls < 0 || ::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ls, 1) != 0 ||
      ::getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (ls >= 0) ::close(ls);
    return {};
  }
  std::string port = std::to_string(ntohs(addr.sin_port));
  for (auto& a : argv) {
    for (size_t at = a.find("{port}"); at != std::string::npos; at = a.find("{port}")) a.replace(at, 6, port);
  }
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);

  std::vector<std::byte> got;
  if (spawned == 0) {
    pollfd p{ls, POLLIN, 0};
    if (::poll(&p, 1, 10000) == 1) {
      int s = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (s >= 0 && !enough(got) && std::chrono::steady_clock::now() < deadline) {
        pollfd q{s, POLLIN, 0};
        if (::poll(&q, 1, got.empty() ? 10000 : 1000) != 1) break;
        std::byte chunk[4096];
        ssize_t n = ::read(s, chunk, sizeof chunk);
        if (n <= 0) break;
        got.insert(got.end(), chunk, chunk + n);
      }
      if (s >= 0) ::close(s);
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  ::close(ls);
  return got;
}

inline std::span<const std::byte> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

}  // namespace ondrix::common::protocol::testing
