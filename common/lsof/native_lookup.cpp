// Lookups through the kernel's socket tables (netlink socket diagnostics, else /proc/net) and
// /proc, without child processes. They give the answers of the `lsof`/`ps` lookups: a socket
// matches when either end has the address and port
// (UDP: the port), the owner is the process with the lowest number holding a descriptor for it
// (lsof lists processes in that order) whose command does not begin with our executable name,
// and ancestors' names are the kernel's command names, reduced like `ps` output.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <unordered_set>

#include "common/lsof/command_text.h"
#include "common/lsof/lsof.h"
#include "common/lsof/process_chain.h"
#include "common/lsof/proc_tables.h"
#include "common/lsof/sock_diag.h"

namespace corvane::lsof::native {
namespace {

// The whole of a /proc file (their sizes are not known ahead: stat() reports 0).
std::optional<std::string> read_file(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char chunk[8192];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n > 0) {
      text.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      close(fd);
      return std::nullopt;
    }
  }
  close(fd);
  return text;
}

// One family's sockets of one protocol: by netlink dump, or from /proc/net when that is refused.
std::vector<SocketEntry> socket_table(std::string_view network, int family, int protocol) {
  auto dumped = DumpSockets(family, protocol);
  if (dumped) return std::move(dumped).value();
  auto table = read_file(fmt::format("/proc/net/{}{}", network, family == AF_INET6 ? "6" : ""));
  if (!table) return {};
  return ParseSocketTable(*table);
}

std::unordered_set<std::uint64_t> matching_inodes(std::string_view network,
                                                  std::string_view address,
                                                  std::uint16_t port) {
  std::unordered_set<std::uint64_t> inodes;
  std::optional<SocketEnd> wanted;
  if (network == "tcp") {
    wanted = ParseAddressText(address);
    if (!wanted) return inodes;
  } else if (network != "udp") {
    return inodes;
  }
  int protocol = network == "tcp" ? IPPROTO_TCP : IPPROTO_UDP;
  for (int family : {AF_INET, AF_INET6}) {
    for (const SocketEntry& e : socket_table(network, family, protocol)) {
      if (e.inode == 0) continue;  // no longer owned by any descriptor (TIME_WAIT and the like)
      auto matches = [&](const SocketEnd& end) {
        return end.port == port && (!wanted || end.same_address(*wanted));
      };
      if (matches(e.local) || matches(e.remote)) inodes.insert(e.inode);
    }
  }
  return inodes;
}

std::vector<int> process_numbers() {
  std::vector<int> pids;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return pids;
  while (dirent* entry = readdir(dir)) {
    auto pid = ParseDecimalPid(entry->d_name);
    if (pid && *pid > 0) pids.push_back(*pid);
  }
  closedir(dir);
  std::sort(pids.begin(), pids.end());
  return pids;
}

bool holds_any(int pid, const std::unordered_set<std::uint64_t>& inodes) {
  std::string fd_dir = fmt::format("/proc/{}/fd", pid);
  DIR* dir = opendir(fd_dir.c_str());
  if (dir == nullptr) return false;  // gone, or not ours to look at (as for lsof)
  bool found = false;
  char link[PATH_MAX];
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    ssize_t n = readlinkat(dirfd(dir), entry->d_name, link, sizeof link);
    if (n <= 0) continue;
    auto inode = SocketInodeFromLink(std::string_view(link, static_cast<std::size_t>(n)));
    if (inode && inodes.contains(*inode)) {
      found = true;
      break;
    }
  }
  closedir(dir);
  return found;
}

Result<ProcStat> read_stat(int pid) {
  auto text = read_file(fmt::format("/proc/{}/stat", pid));
  if (!text) return Fail(fmt::format("no such process: {}", pid));
  return ParseProcStat(*text);
}

bool is_ourselves(std::string_view comm) {
  const std::string& own = ExecutableName();
  return !own.empty() && comm.starts_with(std::string_view(own).substr(0, kCommandNameMax));
}

}  // namespace

Result<int> GetPidBySocket(std::string_view network, std::string_view address, std::uint16_t port) {
  std::unordered_set<std::uint64_t> inodes = matching_inodes(network, address, port);
  if (inodes.empty()) return Fail("not found");
  // Our own process is never the answer, and with one socket per outbound flow its descriptor
  // table is by far the longest to read, so it is passed over without reading it.
  static const bool skip_self = [] {
    auto own = read_stat(getpid());
    return own && is_ourselves(own->comm);
  }();
  const int self = getpid();
  for (int pid : process_numbers()) {
    if (skip_self && pid == self) continue;
    if (!holds_any(pid, inodes)) continue;
    auto stat = read_stat(pid);
    if (stat && !is_ourselves(stat->comm)) return pid;
  }
  return Fail("not found");
}

Result<std::string> GetCommandNameBySocket(std::string_view network, std::string_view address,
                                           std::uint16_t port) {
  CORVANE_TRY(pid, GetPidBySocket(network, address, port));
  CORVANE_TRY(stat, read_stat(pid));
  return std::move(stat.comm);
}

Result<PpidAndCommand> GetPpidAndCommand(int pid) {
  CORVANE_TRY(stat, read_stat(pid));
  // Read the name the way the `ps` lookup reads it, so that both give the same names.
  return ParsePsOutput(fmt::format("{} {}", stat.ppid, stat.comm));
}

Result<std::vector<std::string>> GetProcessesBySocket(std::string_view network,
                                                      std::string_view address,
                                                      std::uint16_t port) {
  CORVANE_TRY(pid, GetPidBySocket(network, address, port));
  return CollectProcessChain(pid, [](int p) { return GetPpidAndCommand(p); });
}

}  // namespace corvane::lsof::native
