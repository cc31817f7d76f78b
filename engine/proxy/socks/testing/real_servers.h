// Real SOCKS servers for the client's tests and benchmark: a dante or microsocks process on
// loopback, on a port the kernel picked, stopped when the object goes. Test support only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// Programs have to declare this themselves under POSIX. It hands the test's own environment to the
// spawned server.
extern char** environ;

namespace ondrix::proxy::socks::testing {

using namespace std::chrono_literals;

// Binding with port 0, from the zeroed address, makes the kernel choose a port, and getsockname
// reads it back in network order. The socket is closed before returning because the server has to
// bind that number itself.
inline uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Probes with a real connection that is closed at once, so the server sees a client that sends
// nothing.
inline bool Accepts(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A server process, stopped with SIGTERM when the test ends.
class Server {
 public:
  Server(std::vector<std::string> argv, uint16_t port) : port_(port) {
    // The pointers refer to the strings in argv, which outlive the spawn call. The list has to end
    // with a null pointer.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
    // Waits up to 300 * 10 ms = 3 seconds for the port to accept, and not at all if the spawn
    // failed.
    for (int i = 0; i < 300 && pid_ > 0 && !Accepts(port_); ++i) std::this_thread::sleep_for(10ms);
  }
  ~Server() {
    // The check matters: kill with -1 would signal every process the test may signal. waitpid then
    // reaps the child, so the server is gone when the destructor returns.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return pid_ > 0 && Accepts(port_); }
  uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  uint16_t port_;
};

// A dante configuration in a directory of its own: no account or system users, UDP relaying,
// and one destination port its rules refuse.
class Dante {
 public:
  explicit Dante(bool usernames = false, uint16_t blocked_port = 9) {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/cv-danted-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    uint16_t port = FreePort();
    // The stream is a temporary, closed and flushed at the end of this statement, so the file is
    // complete before danted reads it. Dante applies the first rule that matches, so the block
    // line has to stand before the pass line.
    std::ofstream(dir_ + "/danted.conf") << "logoutput: " << dir_ << "/log\n"
                                         << "internal: 127.0.0.1 port = " << port << "\n"
                                         << "external: 127.0.0.1\n"
                                         << "clientmethod: none\n"
                                         << "socksmethod: " << (usernames ? "username" : "none") << "\n"
                                         << "user.privileged: root\nuser.unprivileged: nobody\n"
                                         << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                                         << "socks block { from: 0.0.0.0/0 to: 0.0.0.0/0 port = " << blocked_port
                                         << " }\n"
                                         << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 "
                                            "command: connect udpassociate udpreply }\n";
    server_ = std::make_unique<Server>(
        std::vector<std::string>{"danted", "-f", dir_ + "/danted.conf", "-p", dir_ + "/pid", "-N", "1"}, port);
  }
  ~Dante() {
    // Stops the server before its directory goes, since its log and pid file are there. Members
    // would otherwise be destroyed only after this body.
    server_.reset();
    std::system(("rm -rf " + dir_).c_str());
  }
  bool ready() const { return server_->ready(); }
  uint16_t port() const { return server_->port(); }
  // Reads the log as it stands now, and gives an empty string if there is none yet.
  std::string Log() const {
    std::ifstream in(dir_ + "/log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string dir_;
  std::unique_ptr<Server> server_;
};

}  // namespace ondrix::proxy::socks::testing
