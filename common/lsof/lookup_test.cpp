// Both lookups against real sockets: a python3 process, started by a shell that stays its
// parent, owns a TCP listener, a UDP socket and (when the host has IPv6 loopback) an IPv6 TCP
// listener. The sockets are only bound; no traffic is sent.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include "common/lsof/lsof.h"
#include "common/lsof/proc_tables.h"
#include "common/lsof/sock_diag.h"

extern char** environ;

namespace corvane::lsof {
namespace {

constexpr const char* kOwnerScript = R"(
import os, socket, sys
t = socket.socket(); t.bind(('127.0.0.1', 0)); t.listen()
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(('127.0.0.1', 0))
p6 = 0
try:
    t6 = socket.socket(socket.AF_INET6); t6.bind(('::1', 0)); t6.listen(); p6 = t6.getsockname()[1]
except OSError:
    pass
print(os.getpid(), t.getsockname()[1], u.getsockname()[1], p6, flush=True)
sys.stdin.read()
)";

// sh -c 'PYTHON -c SCRIPT; exit 0': the trailing command keeps the shell from replacing itself.
class SocketOwner {
 public:
  explicit SocketOwner(const std::string& python = "python3") {
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    const char* argv[] = {"sh", "-c", "\"$2\" -c \"$1\"; exit 0", "sh", kOwnerScript, python.c_str(), nullptr};
    int rc = posix_spawnp(&shell_pid_, "sh", &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    EXPECT_EQ(rc, 0);
    stdin_fd_ = in[1];
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(out[0]);
    std::istringstream fields(line);
    fields >> owner_pid_ >> tcp_port_ >> udp_port_ >> tcp6_port_;
    EXPECT_GT(owner_pid_, 0) << "python3 did not report its sockets: '" << line << "'";
  }
  ~SocketOwner() {
    close(stdin_fd_);  // python3 reads to the end of its input, then both exit
    int status = 0;
    waitpid(shell_pid_, &status, 0);
  }
  SocketOwner(const SocketOwner&) = delete;
  SocketOwner& operator=(const SocketOwner&) = delete;

  pid_t shell_pid_ = 0;
  int stdin_fd_ = -1;
  int owner_pid_ = 0;
  std::uint16_t tcp_port_ = 0, udp_port_ = 0, tcp6_port_ = 0;
};

std::string own_command_name() {
  FILE* f = std::fopen("/proc/self/comm", "r");
  char buf[64] = {};
  if (f != nullptr) {
    if (std::fgets(buf, sizeof buf, f) == nullptr) buf[0] = '\0';
    std::fclose(f);
  }
  std::string name(buf);
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// A python3 child running a script of the test, its stdin and stdout piped to the test: each
// line it writes is an answer, each line it reads a go-ahead, and the end of its stdin tells it
// to finish.
class PythonScript {
 public:
  explicit PythonScript(const char* script) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    const char* argv[] = {"python3", "-c", script, nullptr};
    if (posix_spawnp(&pid_, "python3", &fa, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~PythonScript() {
    close(to_);
    close(from_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  PythonScript(const PythonScript&) = delete;
  PythonScript& operator=(const PythonScript&) = delete;

  pid_t pid() const { return pid_; }
  std::string ReadLine() const {
    std::string line;
    char c;
    while (read(from_, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }
  bool GoOn() const { return write(to_, "\n", 1) == 1; }

 private:
  pid_t pid_ = 0;
  int to_ = -1, from_ = -1;
};

struct Query {
  const char* network;
  const char* address;
  std::uint16_t port;
};

TEST(ProcessLookup, BothLookupsFindTheShellStartedOwnerAndItsAncestors) {
  SocketOwner owner;
  ASSERT_GT(owner.owner_pid_, 0);
  std::vector<Query> queries = {
      {"tcp", "127.0.0.1", owner.tcp_port_}, {"udp", "127.0.0.1", owner.udp_port_}, {"udp", "", owner.udp_port_}};
  if (owner.tcp6_port_ != 0) queries.push_back({"tcp", "::1", owner.tcp6_port_});

  for (const Query& q : queries) {
    SCOPED_TRACE(testing::Message() << q.network << " " << q.address << " " << q.port);
    auto by_command = command::GetProcessesBySocket(q.network, q.address, q.port);
    auto by_proc = native::GetProcessesBySocket(q.network, q.address, q.port);
    ASSERT_TRUE(by_command) << by_command.error().text();
    ASSERT_TRUE(by_proc) << by_proc.error().text();
    EXPECT_EQ(*by_command, *by_proc);
    ASSERT_GE(by_proc->size(), 3u);
    EXPECT_EQ((*by_proc)[0], "python3");
    EXPECT_EQ((*by_proc)[1], "sh");
    EXPECT_EQ((*by_proc)[2], own_command_name());

    EXPECT_EQ(*command::GetPidBySocket(q.network, q.address, q.port), owner.owner_pid_);
    EXPECT_EQ(*native::GetPidBySocket(q.network, q.address, q.port), owner.owner_pid_);
    EXPECT_EQ(*command::GetCommandNameBySocket(q.network, q.address, q.port), "python3");
    EXPECT_EQ(*native::GetCommandNameBySocket(q.network, q.address, q.port), "python3");
    EXPECT_EQ(*GetProcessesBySocket(q.network, q.address, q.port), *by_proc);
  }

  // The shell's parent is this test, so the two lookups of the walk agree step by step.
  auto shell_by_ps = command::GetPpidAndCommand(owner.shell_pid_);
  auto shell_by_proc = native::GetPpidAndCommand(owner.shell_pid_);
  ASSERT_TRUE(shell_by_ps && shell_by_proc);
  EXPECT_EQ(shell_by_ps->ppid, getpid());
  EXPECT_EQ(shell_by_proc->ppid, getpid());
  EXPECT_EQ(shell_by_ps->command, shell_by_proc->command);
}

TEST(ProcessLookup, BothLookupsKeepABlankInACommandName) {
  // The kernel names a process after the path it was started by, here a link with a blank.
  char dir_template[] = "/tmp/corvane_lsof_XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  std::string dir = dir_template;
  std::string link = dir + "/py owner";
  ASSERT_EQ(symlink("/usr/bin/python3", link.c_str()), 0);
  {
    SocketOwner owner(link);
    ASSERT_GT(owner.owner_pid_, 0);
    auto by_command = command::GetProcessesBySocket("tcp", "127.0.0.1", owner.tcp_port_);
    auto by_proc = native::GetProcessesBySocket("tcp", "127.0.0.1", owner.tcp_port_);
    ASSERT_TRUE(by_command && by_proc);
    EXPECT_EQ((*by_command)[0], "py owner");
    EXPECT_EQ(*by_command, *by_proc);
    EXPECT_EQ(*command::GetCommandNameBySocket("udp", "", owner.udp_port_), "py owner");
    EXPECT_EQ(*native::GetCommandNameBySocket("udp", "", owner.udp_port_), "py owner");
  }
  unlink(link.c_str());
  rmdir(dir.c_str());
}

TEST(ProcessLookup, ConcurrentLookupsEachGetTheirAnswer) {
  // Children started at the same time must not inherit each other's pipes, or a reader would
  // wait for an end of output that never comes.
  SocketOwner owner;
  ASSERT_GT(owner.owner_pid_, 0);
  auto expected = native::GetProcessesBySocket("udp", "", owner.udp_port_);
  ASSERT_TRUE(expected);
  std::vector<std::thread> threads;
  std::vector<int> agreed(6, 0);
  for (std::size_t i = 0; i < agreed.size(); ++i) {
    threads.emplace_back([&, i] {
      auto got = i % 2 == 0 ? command::GetProcessesBySocket("udp", "", owner.udp_port_)
                            : native::GetProcessesBySocket("tcp", "127.0.0.1", owner.tcp_port_);
      agreed[i] = got && *got == *expected;
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < agreed.size(); ++i) EXPECT_TRUE(agreed[i]) << "lookup " << i;
}

TEST(ProcessLookup, NothingMatchesGivesNotFound) {
  SocketOwner owner;
  ASSERT_GT(owner.owner_pid_, 0);
  // Right port on another address, and a network that has no sockets to look up.
  const Query queries[] = {{"tcp", "127.0.0.2", owner.tcp_port_},
                           {"tcp", "not-an-address", owner.tcp_port_},
                           {"icmp", "127.0.0.1", owner.tcp_port_}};
  for (const Query& q : queries) {
    SCOPED_TRACE(testing::Message() << q.network << " " << q.address << " " << q.port);
    EXPECT_EQ(command::GetProcessesBySocket(q.network, q.address, q.port).error().text(), "not found");
    EXPECT_EQ(native::GetProcessesBySocket(q.network, q.address, q.port).error().text(), "not found");
    EXPECT_EQ(command::GetCommandNameBySocket(q.network, q.address, q.port).error().text(), "not found");
  }
  EXPECT_FALSE(command::GetPpidAndCommand(0x7fffffff));
  EXPECT_FALSE(native::GetPpidAndCommand(0x7fffffff));
}

TEST(ProcessLookup, NeverReportsOurOwnProcess) {
  ASSERT_EQ(ExecutableName(), "corvane_lsof_lookup_test");
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  std::uint16_t port = ntohs(sa.sin_port);

  EXPECT_EQ(command::GetPidBySocket("tcp", "127.0.0.1", port).error().text(), "not found");
  EXPECT_EQ(native::GetPidBySocket("tcp", "127.0.0.1", port).error().text(), "not found");
  close(fd);
}

TEST(ProcessLookup, AHangingLsofIsKilledAndTheLookupFails) {
  // An lsof that never answers, first on the search path.
  char dir[] = "/tmp/corvane_lsof_hang_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string script = std::string(dir) + "/lsof";
  {
    FILE* f = std::fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("#!/bin/sh\nexec sleep 60\n", f);
    std::fclose(f);
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  }
  const std::string path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
  setenv("PATH", (std::string(dir) + ":" + path).c_str(), 1);
  auto start = std::chrono::steady_clock::now();
  auto chain = command::GetProcessesBySocket("tcp", "127.0.0.1", 9);
  auto took = std::chrono::steady_clock::now() - start;
  setenv("PATH", path.c_str(), 1);
  unlink(script.c_str());
  rmdir(dir);
  ASSERT_FALSE(chain);
  EXPECT_EQ(chain.error().text(), "\"lsof\" killed after its time limit of 3000 ms");
  EXPECT_GE(took, std::chrono::milliseconds(3000));
  EXPECT_LT(took, std::chrono::milliseconds(5000));
}

// What an earlier lookup remembered is used only while it is still true: a socket handed from
// its owner to a child (fork, then the parent closes its copy) is reported with the child.
TEST(ProcessLookup, ARememberedOwnerIsCheckedAgainBeforeItIsReported) {
  constexpr const char* kHandOver = R"(
import os, socket, sys
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(('127.0.0.1', 0))
print(os.getpid(), u.getsockname()[1], flush=True)
sys.stdin.readline()
child = os.fork()
if child == 0:
    sys.stdin.read()
    os._exit(0)
u.close()
print(child, flush=True)
os.waitpid(child, 0)
)";
  PythonScript python(kHandOver);
  ASSERT_GT(python.pid(), 0);
  int parent = 0, port = 0, child = 0;
  std::istringstream(python.ReadLine()) >> parent >> port;
  ASSERT_GT(port, 0);
  native::ForgetOwners();
  EXPECT_EQ(native::GetPidBySocket("udp", "", static_cast<std::uint16_t>(port)).value_or(-1), parent);
  EXPECT_EQ(native::GetPidBySocket("udp", "", static_cast<std::uint16_t>(port)).value_or(-1), parent)
      << "asked again, with the owner remembered";
  auto by_flow = [&] {
    return native::GetPidByFlow("udp", "127.0.0.1", static_cast<std::uint16_t>(port), "127.0.0.1", 9).value_or(-1);
  };
  EXPECT_EQ(by_flow(), parent);
  EXPECT_EQ(by_flow(), parent) << "asked again by both ends, with the owner remembered";
  ASSERT_TRUE(python.GoOn());
  std::istringstream(python.ReadLine()) >> child;
  ASSERT_GT(child, 0);
  EXPECT_EQ(by_flow(), child) << "the owner remembered for both ends no longer holds the socket";
  EXPECT_EQ(native::GetPidBySocket("udp", "", static_cast<std::uint16_t>(port)).value_or(-1), child);
  EXPECT_EQ(command::GetPidBySocket("udp", "", static_cast<std::uint16_t>(port)).value_or(-1), child);
}

// A parent read whole by one lookup (as the ancestor of a child that owns a socket) is read
// again for a child it started after that read: a socket inherited from it is still its own.
TEST(ProcessLookup, AnAncestorIsReadAgainForAChildStartedAfterItWasRead) {
  constexpr const char* kFamily = R"(
import os, signal, socket, sys
def udp():
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(('127.0.0.1', 0)); return u
children = []
def start(then):
    pid = os.fork()
    if pid == 0:
        then()
        signal.pause()
        os._exit(0)
    children.append(pid)
    return pid
a = udp()
print(os.getpid(), a.getsockname()[1], flush=True)
sys.stdin.readline()
def own_socket():
    global b
    b = udp()
    print(os.getpid(), b.getsockname()[1], flush=True)
start(own_socket)
sys.stdin.readline()
s = udp()
second = start(lambda: None)
print(second, s.getsockname()[1], flush=True)
sys.stdin.read()
for pid in children:
    os.kill(pid, signal.SIGTERM)
    os.waitpid(pid, 0)
)";
  PythonScript python(kFamily);
  ASSERT_GT(python.pid(), 0);
  auto owner_of = [](int port) {
    return native::GetPidByFlow("udp", "127.0.0.1", static_cast<std::uint16_t>(port), "127.0.0.1", 9).value_or(-1);
  };
  int parent = 0, port = 0, first = 0, first_port = 0, second = 0, inherited = 0;
  std::istringstream(python.ReadLine()) >> parent >> port;
  ASSERT_GT(port, 0);
  native::ForgetOwners();
  EXPECT_EQ(owner_of(port), parent);  // a scan of every process
  ASSERT_TRUE(python.GoOn());
  std::istringstream(python.ReadLine()) >> first >> first_port;
  ASSERT_GT(first_port, 0);
  EXPECT_EQ(owner_of(first_port), first) << "found in a new process; its parent is read whole";
  ASSERT_TRUE(python.GoOn());
  std::istringstream(python.ReadLine()) >> second >> inherited;
  ASSERT_GT(inherited, 0);
  EXPECT_EQ(owner_of(inherited), parent) << "the parent holds the socket its new child inherited";
}

// Asked by both ends, the lookup names the owner the lsof lookup names by the socket's own end.
TEST(ProcessLookup, TheLookupByBothEndsAgreesWithLsof) {
  SocketOwner owner;
  ASSERT_GT(owner.owner_pid_, 0);
  for (Query q : {Query{"tcp", "127.0.0.1", owner.tcp_port_}, Query{"udp", "127.0.0.1", owner.udp_port_}}) {
    SCOPED_TRACE(q.network);
    native::ForgetOwners();
    auto by_flow = native::GetProcessesByFlow(q.network, q.address, q.port, "127.0.0.1", 9);
    auto by_lsof = command::GetProcessesBySocket(q.network, q.address, q.port);
    ASSERT_TRUE(by_flow) << by_flow.error().text();
    ASSERT_TRUE(by_lsof) << by_lsof.error().text();
    EXPECT_EQ(*by_flow, *by_lsof);
    EXPECT_EQ(by_flow->front(), "python3");
    EXPECT_EQ(*native::GetPidByFlow(q.network, q.address, q.port, "127.0.0.1", 9), owner.owner_pid_);
  }
  // No socket has that end (the port of the listener, on another address).
  EXPECT_EQ(native::GetPidByFlow("tcp", "127.0.0.2", owner.tcp_port_, "127.0.0.1", 9).error().text(), "not found");
}

// A process known to the index starts a thread, whose number is newer than anything the index
// has looked at, and the thread opens a socket: the owner is the process, never the thread
// (/proc answers under a thread's number too, with its process's descriptors).
TEST(ProcessLookup, ASocketOpenedByANewThreadIsReportedWithItsProcess) {
  constexpr const char* kThreaded = R"(
import os, socket, sys, threading
print(os.getpid(), flush=True)
sys.stdin.readline()
got = []
def work():
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(('127.0.0.1', 0))
    got.append(u)
    print(threading.get_native_id(), u.getsockname()[1], flush=True)
    sys.stdin.read()
t = threading.Thread(target=work); t.start(); t.join()
)";
  PythonScript python(kThreaded);
  ASSERT_GT(python.pid(), 0);
  int pid = 0, thread = 0, port = 0;
  std::istringstream(python.ReadLine()) >> pid;
  ASSERT_EQ(pid, python.pid());
  // The index looks at every process once (a question about a socket of our own, which is
  // never reported, so every process is read).
  int own = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(bind(own, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(getsockname(own, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  native::ForgetOwners();
  EXPECT_FALSE(native::GetPidByFlow("udp", "127.0.0.1", ntohs(sa.sin_port), "127.0.0.1", 9));
  close(own);
  ASSERT_TRUE(python.GoOn());
  std::istringstream(python.ReadLine()) >> thread >> port;
  ASSERT_GT(port, 0);
  ASSERT_NE(thread, pid);
  EXPECT_EQ(native::GetPidByFlow("udp", "127.0.0.1", static_cast<std::uint16_t>(port), "127.0.0.1", 9).value_or(-1),
            pid);
}

std::uint64_t inode_of(int fd) {
  struct stat st {};
  EXPECT_EQ(fstat(fd, &st), 0);
  return st.st_ino;
}

SocketEnd end_of(int fd, bool peer) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  EXPECT_EQ(peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len)
                 : getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len),
            0);
  SocketEnd end;
  std::memcpy(end.addr.data(), &sa.sin_addr, 4);
  end.port = ntohs(sa.sin_port);
  return end;
}

int loopback_socket(int type) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  return fd;
}

// The exact request finds the one socket of a flow among those sharing its port: the client end
// of a connection, the accepted end (which shares the listener's own end), the listener for any
// other peer; for UDP the connected socket for its peer, the bound one for any other.
TEST(SocketTables, AnExactRequestFindsTheSocketOfTheFlow) {
  int listener = loopback_socket(SOCK_STREAM);
  ASSERT_EQ(listen(listener, 4), 0);
  int client = loopback_socket(SOCK_STREAM);
  SocketEnd listening = end_of(listener, false);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(listening.port);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  int accepted = accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  SocketEnd client_end = end_of(client, false);
  SocketEnd elsewhere = *ParseAddressText("127.0.0.1");
  elsewhere.port = 9;

  auto found = [](int protocol, const SocketEnd& local, const SocketEnd& remote) -> std::uint64_t {
    auto r = FindSocket(protocol, local, remote);
    EXPECT_TRUE(r) << r.error().text();
    return r && r->has_value() ? (*r)->inode : 0;
  };
  EXPECT_EQ(found(IPPROTO_TCP, client_end, listening), inode_of(client));
  EXPECT_EQ(found(IPPROTO_TCP, listening, client_end), inode_of(accepted));
  EXPECT_EQ(found(IPPROTO_TCP, listening, elsewhere), inode_of(listener));
  SocketEnd nobody = client_end;
  nobody.port = elsewhere.port;
  EXPECT_EQ(found(IPPROTO_TCP, nobody, listening), 0u);

  int bound = loopback_socket(SOCK_DGRAM);
  int connected = loopback_socket(SOCK_DGRAM);
  to.sin_port = htons(end_of(bound, false).port);
  ASSERT_EQ(connect(connected, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  if (DumpSockets(AF_INET, IPPROTO_UDP)) {  // else no udp_diag: the lookup dumps the file
    EXPECT_EQ(found(IPPROTO_UDP, end_of(bound, false), elsewhere), inode_of(bound));
    EXPECT_EQ(found(IPPROTO_UDP, end_of(connected, false), end_of(bound, false)), inode_of(connected));
    EXPECT_EQ(found(IPPROTO_UDP, end_of(connected, false), elsewhere), 0u)
        << "a connected socket takes datagrams from its peer only";
  }
  for (int fd : {listener, client, accepted, bound, connected}) close(fd);
}

TEST(SocketTables, AFilteredDumpHoldsOnlyTheSocketsOfThePort) {
  SocketOwner owner;
  ASSERT_GT(owner.owner_pid_, 0);
  for (auto [protocol, port] : {std::pair{IPPROTO_TCP, owner.tcp_port_}, std::pair{IPPROTO_UDP, owner.udp_port_}}) {
    auto all = DumpSockets(AF_INET, protocol);
    if (!all && protocol == IPPROTO_UDP) continue;  // no udp_diag on this host
    ASSERT_TRUE(all) << all.error().text();
    auto only = DumpSockets(AF_INET, protocol, port);
    ASSERT_TRUE(only) << only.error().text();
    std::size_t expected = 0;
    for (const SocketEntry& e : *all) expected += e.local.port == port || e.remote.port == port;
    EXPECT_EQ(only->size(), expected);
    ASSERT_GE(only->size(), 1u);
    for (const SocketEntry& e : *only) EXPECT_TRUE(e.local.port == port || e.remote.port == port);
  }
}

TEST(SocketTables, NetlinkDumpAndProcNetAgree) {
  SocketOwner owner;
  ASSERT_GT(owner.owner_pid_, 0);
  struct Table {
    int protocol;
    const char* file;
    std::uint16_t port;
  };
  for (const Table& t :
       {Table{IPPROTO_TCP, "/proc/net/tcp", owner.tcp_port_}, Table{IPPROTO_UDP, "/proc/net/udp", owner.udp_port_}}) {
    SCOPED_TRACE(t.file);
    FILE* f = std::fopen(t.file, "r");
    ASSERT_NE(f, nullptr);
    std::string text;
    char chunk[4096];
    while (std::size_t n = std::fread(chunk, 1, sizeof chunk, f)) text.append(chunk, n);
    std::fclose(f);
    auto find = [&](const std::vector<SocketEntry>& entries) -> const SocketEntry* {
      for (const SocketEntry& e : entries) {
        if (e.local.port == t.port) return &e;
      }
      return nullptr;
    };
    auto from_file = ParseSocketTable(text);
    const SocketEntry* in_file = find(from_file);
    ASSERT_NE(in_file, nullptr);
    EXPECT_TRUE(in_file->local.same_address(*ParseAddressText("127.0.0.1")));

    auto dumped = DumpSockets(AF_INET, t.protocol);
    if (!dumped && t.protocol == IPPROTO_UDP) continue;  // no udp_diag: the lookup uses the file
    ASSERT_TRUE(dumped) << dumped.error().text();
    const SocketEntry* in_dump = find(*dumped);
    ASSERT_NE(in_dump, nullptr);
    EXPECT_EQ(in_dump->inode, in_file->inode);
    EXPECT_TRUE(in_dump->local.same_address(in_file->local));
    EXPECT_TRUE(in_dump->remote.same_address(in_file->remote));
  }
}

}  // namespace
}  // namespace corvane::lsof
