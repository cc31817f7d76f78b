// Lookups through the kernel's socket tables (netlink socket diagnostics, else /proc/net) and
// /proc, without child processes. They give the answers of the `lsof`/`ps` lookups: a socket
// matches when either end has the address and port
// (UDP: the port), the owner is the process with the lowest number holding a descriptor for it
// (lsof lists processes in that order) whose command does not begin with our executable name,
// and ancestors' names are the kernel's command names, reduced like `ps` output.
//
// Finding the socket: asked by one end, the kernel lists the sockets of the port (a dump, whose
// cost grows with the host's socket count); asked by both ends of a flow, it answers an exact
// request for that one socket from its hash tables.
//
// Finding the owner is the costly part: the kernel keeps no map from a socket to the processes
// holding it, so one has to read every descriptor link of every process (tens of milliseconds
// on a busy host). So the lookup keeps what its scans saw, an index from socket inode to the
// lowest-numbered process and descriptor holding it, and uses an entry only after checking it
// again: the descriptor must still be a link to that very socket. An entry that fails the check
// is dropped and the lookup goes on as if it had none. Sockets the index has not seen are
// searched for, in this order: in the processes whose numbers were handed out since the index
// last looked (an application just started; when they are few only those are read, checked to
// be processes, not threads); behind the descriptors just past the highest each recent owner
// was seen to use (an application opening one connection after another: descriptors are handed
// out lowest free first, so a read or two each); in every process started since, by listing
// /proc, when too many numbers were handed out to try them one by one; behind the recent
// owners' other descriptors, those no scan has read first; and only then by a scan of every
// process, which renews the index. A socket found by a partial scan is checked against the
// finder's ancestors, so that the lowest-numbered holder is reported as a full scan would.
//
// The index and the list of recent owners are shared by all lookups under one lock, held only
// while they are read or replaced, never while /proc is read.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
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

// A /proc file of one record (stat, status, a sysctl): the kernel hands it over whole in one
// read when the buffer holds it, so a short read is its end and the second read is saved.
std::optional<std::string> read_record(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char chunk[4096];
  ssize_t n;
  do {
    n = read(fd, chunk, sizeof chunk);
  } while (n < 0 && errno == EINTR);
  close(fd);
  if (n < 0) return std::nullopt;
  if (static_cast<std::size_t>(n) == sizeof chunk) return read_file(path);  // longer: read it all
  return std::string(chunk, static_cast<std::size_t>(n));
}

// One family's sockets of one protocol: by netlink dump, or from /proc/net when that is refused.
std::vector<SocketEntry> socket_table(std::string_view network, int family, int protocol, std::uint16_t port) {
  auto dumped = DumpSockets(family, protocol, port);
  if (dumped) return std::move(dumped).value();
  auto table = read_file(fmt::format("/proc/net/{}{}", network, family == AF_INET6 ? "6" : ""));
  if (!table) return {};
  return ParseSocketTable(*table);
}

// The sockets with the address and port at either end; `local` those with it at their own end.
std::unordered_set<std::uint64_t> matching_inodes(std::string_view network, std::string_view address,
                                                  std::uint16_t port,
                                                  std::unordered_set<std::uint64_t>* local = nullptr) {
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
    for (const SocketEntry& e : socket_table(network, family, protocol, port)) {
      if (e.inode == 0) continue;  // no longer owned by any descriptor (TIME_WAIT and the like)
      auto matches = [&](const SocketEnd& end) { return end.port == port && (!wanted || end.same_address(*wanted)); };
      if (matches(e.local) || matches(e.remote)) inodes.insert(e.inode);
      if (local && matches(e.local)) local->insert(e.inode);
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

struct holder {
  int pid = 0;
  int fd = 0;
};

// The last process number the kernel handed out in our namespace; 0 when it cannot be read.
int last_pid() {
  auto text = read_record("/proc/sys/kernel/ns_last_pid");
  if (!text) return 0;
  while (!text->empty() && text->back() == '\n') text->pop_back();
  auto pid = ParseDecimalPid(*text);
  return pid ? *pid : 0;
}

// Whether `pid` is a process rather than one of the threads of one: /proc answers for both,
// but a thread's descriptors are its process's, under a number no lookup must report.
bool is_process(int pid) {
  auto status = read_record(fmt::format("/proc/{}/status", pid));
  if (!status) return false;
  std::size_t at = status->find("\nTgid:");
  if (at == std::string::npos) return false;
  std::string_view rest = std::string_view(*status).substr(at + 6);
  while (!rest.empty() && (rest.front() == '\t' || rest.front() == ' ')) rest.remove_prefix(1);
  int tgid = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), tgid);
  return ec == std::errc() && tgid == pid;
}

// Reads the descriptor links of one process: calls `seen(inode, fd)` for every socket it holds
// until `seen` returns true. False when the process is gone or not ours to look at (as for lsof).
template <class Seen>
bool scan_process(int pid, Seen&& seen) {
  std::string fd_dir = fmt::format("/proc/{}/fd", pid);
  DIR* dir = opendir(fd_dir.c_str());
  if (dir == nullptr) return false;
  char link[PATH_MAX];
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    ssize_t n = readlinkat(dirfd(dir), entry->d_name, link, sizeof link);
    if (n <= 0) continue;
    auto inode = SocketInodeFromLink(std::string_view(link, static_cast<std::size_t>(n)));
    if (!inode) continue;
    auto fd = ParseDecimalPid(entry->d_name);
    if (fd && seen(*inode, *fd)) break;
  }
  closedir(dir);
  return true;
}

// Whether descriptor `fd` of `pid` is still a link to socket `inode`.
bool still_holds(const holder& h, std::uint64_t inode) {
  char link[64];
  std::string path = fmt::format("/proc/{}/fd/{}", h.pid, h.fd);
  ssize_t n = readlink(path.c_str(), link, sizeof link);
  if (n <= 0) return false;
  auto linked = SocketInodeFromLink(std::string_view(link, static_cast<std::size_t>(n)));
  return linked && *linked == inode;
}

// What the scans saw. `index` holds, for every socket of the last full scan and of the scans
// of recent owners since, the lowest-numbered holder seen; `recent` the last owners found,
// newest first.
class ownerIndex {
 public:
  static constexpr std::size_t kRecentOwners = 16;
  // Past this many entries the index is started afresh rather than grown (a host with more
  // sockets than this pays a full scan more often, never unbounded memory).
  static constexpr std::size_t kMaxEntries = 1 << 20;

  std::optional<holder> find(std::uint64_t inode) {
    std::lock_guard lock(mu_);
    auto it = index_.find(inode);
    if (it == index_.end()) return std::nullopt;
    return it->second;
  }
  void forget(std::uint64_t inode) {
    std::lock_guard lock(mu_);
    index_.erase(inode);
    // A lower holder gone from the index may leave a higher one that a mark would pass over.
    scan_marks_.clear();
  }
  // A whole read of process `pid` (started at `start`) finished at `at`, both in clock ticks.
  void mark_scanned(int pid, std::uint64_t start, std::uint64_t at) {
    std::lock_guard lock(mu_);
    if (scan_marks_.size() >= kMaxMarks) scan_marks_.clear();
    scan_marks_[pid] = {start, at};
  }
  // When process `pid` (started at `start`) was last read whole, if the index still holds all
  // that read saw; nullopt otherwise.
  std::optional<std::uint64_t> scanned_at(int pid, std::uint64_t start) {
    std::lock_guard lock(mu_);
    auto it = scan_marks_.find(pid);
    if (it == scan_marks_.end() || it->second.start != start) return std::nullopt;
    return it->second.at;
  }
  // The descriptor behind which `pid`'s last socket asked about was found.
  void found_at(int pid, int fd) {
    std::lock_guard lock(mu_);
    if (last_fds_.size() >= kMaxMarks) last_fds_.clear();
    last_fds_[pid] = fd;
  }
  std::optional<int> last_found_fd(int pid) {
    std::lock_guard lock(mu_);
    auto it = last_fds_.find(pid);
    if (it == last_fds_.end()) return std::nullopt;
    return it->second;
  }
  std::vector<int> recent() {
    std::lock_guard lock(mu_);
    return {recent_.begin(), recent_.end()};
  }
  void found_owner(int pid) {
    std::lock_guard lock(mu_);
    std::erase(recent_, pid);
    recent_.push_front(pid);
    if (recent_.size() > kRecentOwners) recent_.pop_back();
  }
  // Adds what one process's scan saw; a lower-numbered holder seen before stays.
  void add(const std::vector<std::pair<std::uint64_t, holder>>& seen) {
    std::lock_guard lock(mu_);
    if (index_.size() + seen.size() > kMaxEntries) {
      index_.clear();
      seen_fds_.clear();
      scan_marks_.clear();
    }
    for (const auto& [inode, h] : seen) {
      auto [it, added] = index_.try_emplace(inode, h);
      if (!added && h.pid < it->second.pid) it->second = h;
      seen_fds_[h.pid].insert(h.fd);
    }
  }
  void replace(std::unordered_map<std::uint64_t, holder> fresh,
               std::unordered_map<int, std::unordered_set<int>> seen_fds, std::vector<int> scanned, int last_pid) {
    std::lock_guard lock(mu_);
    last_pid_ = last_pid;
    scan_marks_.clear();
    index_ = std::move(fresh);
    seen_fds_ = std::move(seen_fds);
    scanned_ = std::move(scanned);
  }
  // Splits the descriptors `fds` of `pid` into those no scan has read a socket from (a socket
  // made since is most likely behind one of them) and the others.
  void split_unseen(int pid, const std::vector<int>& fds, std::vector<int>& unseen, std::vector<int>& seen) {
    std::lock_guard lock(mu_);
    auto it = seen_fds_.find(pid);
    for (int fd : fds) {
      (it != seen_fds_.end() && it->second.contains(fd) ? seen : unseen).push_back(fd);
    }
  }
  // The highest socket descriptor a scan has read of `pid` (-1: none).
  int highest_seen_fd(int pid) {
    std::lock_guard lock(mu_);
    auto it = seen_fds_.find(pid);
    if (it == seen_fds_.end() || it->second.empty()) return -1;
    return *std::max_element(it->second.begin(), it->second.end());
  }
  // The process numbers handed out since the last call, when they are few (`now` is the last one
  // handed out); nullopt when /proc has to be listed (the first time, many new, a wrap).
  std::optional<std::pair<int, int>> new_pid_range(int now) {
    std::lock_guard lock(mu_);
    const int from = last_pid_;
    if (from <= 0 || now < from || now - from > kMaxNewPids) return std::nullopt;
    last_pid_ = now;
    return std::pair{from + 1, now};
  }
  // The processes of `all` (ascending) that no scan has looked at yet; they count as looked at
  // from now on, and so does every process number up to `last_pid`.
  std::vector<int> unscanned(const std::vector<int>& all, int last_pid) {
    std::lock_guard lock(mu_);
    if (last_pid > 0) last_pid_ = last_pid;
    std::vector<int> fresh;
    std::set_difference(all.begin(), all.end(), scanned_.begin(), scanned_.end(), std::back_inserter(fresh));
    if (!fresh.empty()) {
      std::vector<int> merged;
      std::set_union(scanned_.begin(), scanned_.end(), fresh.begin(), fresh.end(), std::back_inserter(merged));
      scanned_ = std::move(merged);
    }
    return fresh;
  }
  // The socket last found for one question, and its holder.
  struct answer {
    std::uint64_t inode = 0;
    holder owner;
  };
  std::optional<answer> answered(const std::string& question) {
    std::lock_guard lock(mu_);
    auto it = answers_.find(question);
    if (it == answers_.end()) return std::nullopt;
    return it->second;
  }
  void remember_answer(std::string question, answer a) {
    std::lock_guard lock(mu_);
    if (answers_.size() >= kMaxAnswers) answers_.clear();
    answers_[std::move(question)] = a;
  }
  void forget_answer(const std::string& question) {
    std::lock_guard lock(mu_);
    answers_.erase(question);
  }
  void clear() {
    std::lock_guard lock(mu_);
    index_.clear();
    seen_fds_.clear();
    recent_.clear();
    scanned_.clear();
    last_pid_ = 0;
    answers_.clear();
    scan_marks_.clear();
    last_fds_.clear();
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::uint64_t, holder> index_;
  // The socket descriptors each process had when it was read (entries of processes gone stay
  // until the index is renewed: they only change the order in which descriptors are read).
  std::unordered_map<int, std::unordered_set<int>> seen_fds_;
  std::deque<int> recent_;
  std::vector<int> scanned_;  // ascending: the processes the index has looked at
  int last_pid_ = 0;          // the last process number handed out when /proc was last listed
  static constexpr int kMaxNewPids = 256;
  static constexpr std::size_t kMaxAnswers = 4096;
  std::unordered_map<std::string, answer> answers_;
  struct scanMark {
    std::uint64_t start = 0;
    std::uint64_t at = 0;
  };
  static constexpr std::size_t kMaxMarks = 4096;
  std::unordered_map<int, scanMark> scan_marks_;
  std::unordered_map<int, int> last_fds_;
};

ownerIndex& owners() {
  static ownerIndex* index = new ownerIndex;  // never destroyed: lookups may run at exit
  return *index;
}

// The stats one lookup has read (set while a lookup runs on this thread): a lookup reads each
// process of the owner's chain once, for checking holders and for naming the chain.
thread_local std::vector<std::pair<int, ProcStat>>* t_stats_read = nullptr;

class statsOfOneLookup {
 public:
  statsOfOneLookup() : outer_(t_stats_read) {
    if (!outer_) t_stats_read = &read_;
  }
  ~statsOfOneLookup() {
    if (!outer_) t_stats_read = nullptr;
  }
  statsOfOneLookup(const statsOfOneLookup&) = delete;
  statsOfOneLookup& operator=(const statsOfOneLookup&) = delete;

 private:
  std::vector<std::pair<int, ProcStat>>* outer_;
  std::vector<std::pair<int, ProcStat>> read_;
};

Result<ProcStat> read_stat(int pid) {
  if (t_stats_read) {
    for (const auto& [p, stat] : *t_stats_read) {
      if (p == pid) return stat;
    }
  }
  auto text = read_record(fmt::format("/proc/{}/stat", pid));
  if (!text) return Fail(fmt::format("no such process: {}", pid));
  auto stat = ParseProcStat(*text);
  if (stat && t_stats_read) t_stats_read->emplace_back(pid, *stat);
  return stat;
}

// Now, in the clock ticks of the start times in /proc. The monotonic clock never runs ahead of
// the clock those are taken from, so a time read here is never later than the kernel's.
std::uint64_t ticks_now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  static const long hz = sysconf(_SC_CLK_TCK);
  return static_cast<std::uint64_t>(ts.tv_sec) * static_cast<std::uint64_t>(hz) +
         static_cast<std::uint64_t>(ts.tv_nsec) * static_cast<std::uint64_t>(hz) / 1000000000u;
}

bool is_ourselves(std::string_view comm) {
  const std::string& own = ExecutableName();
  return !own.empty() && comm.starts_with(std::string_view(own).substr(0, kCommandNameMax));
}

}  // namespace

namespace {

// Our own process is never the answer, and with one socket per outbound flow its descriptor
// table is by far the longest to read, so it is passed over without reading it.
bool skip_pid(int pid) {
  static const bool skip_self = [] {
    auto own = read_stat(getpid());
    return own && is_ourselves(own->comm);
  }();
  return skip_self && pid == getpid();
}

bool acceptable_owner(int pid) {
  auto stat = read_stat(pid);
  return stat && !is_ourselves(stat->comm);
}

// A holder of one of `inodes` whose entry in the index is still true, lowest inode first.
std::optional<int> indexed_owner(const std::unordered_set<std::uint64_t>& inodes) {
  std::optional<holder> best;
  for (std::uint64_t inode : inodes) {
    auto h = owners().find(inode);
    if (!h) continue;
    if (!still_holds(*h, inode)) {
      owners().forget(inode);
      continue;
    }
    if (!acceptable_owner(h->pid)) continue;
    if (!best || h->pid < best->pid) best = h;
  }
  if (!best) return std::nullopt;
  return best->pid;
}

// Scans one process, indexing its sockets; true when it holds one of `inodes`.
bool scan_and_index(int pid, const std::unordered_set<std::uint64_t>& inodes) {
  std::vector<std::pair<std::uint64_t, holder>> seen;
  bool holds = false;
  scan_process(pid, [&](std::uint64_t inode, int fd) {
    seen.push_back({inode, holder{pid, fd}});
    holds = holds || inodes.contains(inode);
    return false;
  });
  owners().add(seen);
  return holds;
}

// The descriptor numbers of one process, highest first (a socket made last most often has the
// highest); nullopt when it is gone or not ours to look at.
std::optional<std::vector<int>> descriptors(int pid) {
  std::string fd_dir = fmt::format("/proc/{}/fd", pid);
  DIR* dir = opendir(fd_dir.c_str());
  if (dir == nullptr) return std::nullopt;
  std::vector<int> fds;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    if (auto fd = ParseDecimalPid(entry->d_name)) fds.push_back(*fd);
  }
  closedir(dir);
  std::sort(fds.begin(), fds.end(), std::greater<>());
  return fds;
}

// Reads the links of descriptors `fds` of `pid` in their order until one is a socket of
// `inodes`, indexing the sockets read; true when one is. Reading stops there: a candidate
// process with thousands of descriptors costs a few reads when the socket is a new one.
// With `stop_at_gap`, reading also stops at the first descriptor that is not open.
bool read_until_found(int pid, const std::vector<int>& fds, const std::unordered_set<std::uint64_t>& inodes,
                      bool stop_at_gap = false) {
  std::vector<std::pair<std::uint64_t, holder>> seen;
  bool holds = false;
  char link[PATH_MAX];
  for (int fd : fds) {
    std::string path = fmt::format("/proc/{}/fd/{}", pid, fd);
    ssize_t n = readlink(path.c_str(), link, sizeof link);
    if (n <= 0 && stop_at_gap) break;
    if (n <= 0) continue;
    auto inode = SocketInodeFromLink(std::string_view(link, static_cast<std::size_t>(n)));
    if (!inode) continue;
    seen.push_back({*inode, holder{pid, fd}});
    if (inodes.contains(*inode)) {
      holds = true;
      break;
    }
  }
  owners().add(seen);
  return holds;
}

// A socket found in `pid` without a full scan may be shared with an older process; the usual
// way is inheritance, so the ancestors are asked too, and the lowest-numbered holder among them
// is the owner, as a full scan would have it.
//
// An ancestor read whole after the finder had started is not read again: a socket it held then
// is in the index (where a lookup would have found it), and one made since cannot have reached
// the finder by inheritance, which only passes an ancestor's sockets to processes it starts
// later. (A descriptor sent over a Unix socket can still make it a holder; lsof would list it.)
int lowest_holder_among_ancestors(int pid, const std::unordered_set<std::uint64_t>& inodes) {
  int owner = pid;
  auto stat = read_stat(pid);
  // A margin of two ticks: the start times are rounded down to whole ticks.
  const std::uint64_t finder_start = stat ? stat->start : 0;
  while (stat && stat->ppid > 1) {
    const int parent = stat->ppid;
    stat = read_stat(parent);
    if (skip_pid(parent) || !stat) continue;
    const auto read_at = owners().scanned_at(parent, stat->start);
    if (finder_start > 0 && read_at && finder_start + 2 <= *read_at) continue;
    const std::uint64_t now = ticks_now();
    if (scan_and_index(parent, inodes) && parent < owner && acceptable_owner(parent)) owner = parent;
    owners().mark_scanned(parent, stat->start, now);
  }
  return owner;
}

}  // namespace

namespace {

Result<int> find_owner(const std::unordered_set<std::uint64_t>& inodes) {
  if (auto pid = indexed_owner(inodes)) {
    owners().found_owner(*pid);
    return *pid;
  }
  // Found by a partial scan: the owner among the holder and its ancestors, as a full scan would
  // have it, once the index confirms it.
  auto confirmed = [&]() -> std::optional<int> {
    auto found = indexed_owner(inodes);
    if (!found) return std::nullopt;
    const int owner = lowest_holder_among_ancestors(*found, inodes);
    owners().found_owner(owner);
    return owner;
  };
  // Each process found by a partial scan is read whole: a new process's sockets are all new to
  // the index.
  auto in_new_processes = [&](const std::vector<int>& started) -> std::optional<int> {
    for (int pid : started) {
      if (skip_pid(pid)) continue;
      if (!scan_and_index(pid, inodes)) continue;
      if (auto owner = confirmed()) return owner;
    }
    return std::nullopt;
  };
  // A process started since the index last looked: most often an application just started.
  // When few process numbers were handed out since, only those are looked at (a few small
  // reads); else /proc is listed, after the recent owners had their chance.
  const int now = last_pid();
  const auto range = owners().new_pid_range(now);
  if (range) {
    std::vector<int> started;
    for (int pid = range->first; pid <= range->second; ++pid) {
      if (is_process(pid)) started.push_back(pid);
    }
    owners().unscanned(started, 0);
    if (auto owner = in_new_processes(started)) return *owner;
  }
  // A socket made since the last scan: most often by an application seen opening others, behind
  // the descriptors after the highest it was seen to use (descriptors are handed out lowest free
  // first), up to the first one not open: a read or two per recent owner, without listing its
  // descriptors.
  const std::vector<int> recent = owners().recent();
  for (int pid : recent) {
    if (skip_pid(pid)) continue;
    // First the descriptor its last socket was found behind: an application that closes one
    // connection before it opens the next gets the same descriptor again.
    if (auto fd = owners().last_found_fd(pid); fd && read_until_found(pid, {*fd}, inodes)) {
      if (auto owner = confirmed()) return *owner;
    }
    std::vector<int> next;
    constexpr int kProbed = 8;
    for (int fd = owners().highest_seen_fd(pid) + 1, n = 0; n < kProbed; ++fd, ++n) {
      next.push_back(fd);
    }
    if (read_until_found(pid, next, inodes, true)) {
      if (auto owner = confirmed()) return *owner;
    }
  }
  if (!range) {
    if (auto owner = in_new_processes(owners().unscanned(process_numbers(), now))) return *owner;
  }
  // The recent owners' other descriptors: first those no scan has read (a socket behind a
  // descriptor freed and handed out again), then the rest.
  std::vector<std::pair<int, std::vector<int>>> seen_before;
  for (int pid : recent) {
    if (skip_pid(pid)) continue;
    auto fds = descriptors(pid);
    if (!fds) continue;
    std::vector<int> unseen, seen;
    owners().split_unseen(pid, *fds, unseen, seen);
    if (read_until_found(pid, unseen, inodes)) {
      if (auto owner = confirmed()) return *owner;
    }
    seen_before.emplace_back(pid, std::move(seen));
  }
  // A recent owner's descriptor reused for a new socket.
  for (const auto& [pid, fds] : seen_before) {
    if (read_until_found(pid, fds, inodes)) {
      if (auto owner = confirmed()) return *owner;
    }
  }
  // Every process, lowest number first, which renews the whole index.
  const int listed_at = last_pid();
  const std::vector<int> all = process_numbers();
  std::unordered_map<std::uint64_t, holder> fresh;
  std::unordered_map<int, std::unordered_set<int>> seen_fds;
  std::optional<int> owner;
  for (int pid : all) {
    if (skip_pid(pid)) continue;
    bool holds = false;
    scan_process(pid, [&](std::uint64_t inode, int fd) {
      fresh.try_emplace(inode, holder{pid, fd});
      seen_fds[pid].insert(fd);
      holds = holds || inodes.contains(inode);
      return false;
    });
    if (holds && !owner && acceptable_owner(pid)) owner = pid;
  }
  owners().replace(std::move(fresh), std::move(seen_fds), all, listed_at);
  if (!owner) return Fail("not found");
  owners().found_owner(*owner);
  return *owner;
}

}  // namespace

namespace {

// The owner of the first socket of `inodes`, asked as `question`: the socket found last time for
// the same question answers it without asking the kernel's tables, as long as its holder still
// holds it. Only a socket of `local` (one with the question's own end, which never changes
// while the socket lives, where a UDP socket may connect elsewhere) is remembered. When the
// owner's stat was read to check it, it is left in `checked`, for the walk up its ancestors.
template <class Sockets>
Result<int> owner_for(const std::string& question, Sockets&& sockets, std::optional<ProcStat>* checked = nullptr) {
  if (auto last = owners().answered(question)) {
    if (still_holds(last->owner, last->inode)) {
      auto stat = read_stat(last->owner.pid);
      if (stat && !is_ourselves(stat->comm)) {
        owners().found_owner(last->owner.pid);
        if (checked) *checked = std::move(stat).value();
        return last->owner.pid;
      }
    }
    owners().forget_answer(question);
  }
  std::unordered_set<std::uint64_t> local;
  std::unordered_set<std::uint64_t> inodes = sockets(local);
  if (inodes.empty()) return Fail("not found");
  CORVANE_TRY(pid, find_owner(inodes));
  for (std::uint64_t inode : local) {
    auto h = owners().find(inode);
    if (h && h->pid == pid) {
      owners().remember_answer(question, {inode, *h});
      owners().found_at(pid, h->fd);
      break;
    }
  }
  return pid;
}

bool is_any_address(const SocketEnd& end) {
  return std::all_of(end.addr.begin(), end.addr.begin() + (end.ipv4 ? 4 : 16), [](std::uint8_t b) { return b == 0; });
}

// Whether a socket's end `have` stands for the flow's end `want`: the same port, and the same
// address or none (a socket bound to every address, a socket not connected).
bool end_covers(const SocketEnd& have, const SocketEnd& want, bool port_may_be_any) {
  const bool port_ok = have.port == want.port || (port_may_be_any && have.port == 0);
  return port_ok && (have.same_address(want) || is_any_address(have));
}

// Set once an exact TCP request has named a socket: the kernel has TCP diagnostics, so "no such
// socket" from it is the truth and a table dump would find nothing either.
std::atomic<bool> g_tcp_exact_answers{false};

// The application's socket of one flow: the kernel's exact answer when it has one, else (a
// kernel without the diagnostics of this protocol answers as if there were no socket) the
// sockets of the port in its tables whose ends cover the flow's. The dump costs as much as the
// host has sockets, so it is skipped whenever the exact answer is known to be the whole truth.
std::unordered_set<std::uint64_t> flow_inodes(std::string_view network, const SocketEnd& local,
                                              const SocketEnd& remote) {
  const int protocol = network == "tcp" ? IPPROTO_TCP : IPPROTO_UDP;
  auto found = FindSocket(protocol, local, remote);
  if (found && found->has_value()) {
    const SocketEntry& e = **found;
    if (end_covers(e.local, local, false)) {
      if (protocol == IPPROTO_TCP) g_tcp_exact_answers.store(true, std::memory_order_relaxed);
      // Inode 0: the kernel still knows the flow but no process holds it (TIME-WAIT, orphaned
      // after close), so no table can name an owner.
      if (e.inode != 0) return {e.inode};
      return {};
    }
  }
  if (found && protocol == IPPROTO_TCP && g_tcp_exact_answers.load(std::memory_order_relaxed)) {
    return {};
  }
  std::unordered_set<std::uint64_t> inodes;
  for (int family : {AF_INET, AF_INET6}) {
    for (const SocketEntry& e : socket_table(network, family, protocol, local.port)) {
      if (e.inode != 0 && end_covers(e.local, local, false) && end_covers(e.remote, remote, true)) {
        inodes.insert(e.inode);
      }
    }
  }
  return inodes;
}

Result<int> pid_by_socket(std::string_view network, std::string_view address, std::uint16_t port,
                          std::optional<ProcStat>* checked) {
  return owner_for(
      fmt::format("{}|{}|{}", network, address, port),
      [&](std::unordered_set<std::uint64_t>& local) { return matching_inodes(network, address, port, &local); },
      checked);
}

Result<int> pid_by_flow(std::string_view network, std::string_view address, std::uint16_t port,
                        std::string_view remote_address, std::uint16_t remote_port, std::optional<ProcStat>* checked) {
  if (network != "tcp" && network != "udp") return Fail("not found");
  auto local = ParseAddressText(address);
  auto remote = ParseAddressText(remote_address);
  if (!local || !remote) return Fail("not found");
  local->port = port;
  remote->port = remote_port;
  return owner_for(
      fmt::format("{}|{}|{}>{}|{}", network, address, port, remote_address, remote_port),
      [&](std::unordered_set<std::uint64_t>& own) {
        own = flow_inodes(network, *local, *remote);
        return own;
      },
      checked);
}

Result<PpidAndCommand> as_ps_would_name(const ProcStat& stat) {
  // Read the name the way the `ps` lookup reads it, so that both give the same names.
  return ParsePsOutput(fmt::format("{} {}", stat.ppid, stat.comm));
}

// The owner and its ancestors; the owner's stat, when already read to check it, is not read
// again.
Result<std::vector<std::string>> chain_from(int pid, std::optional<ProcStat> checked) {
  return CollectProcessChain(pid, [&](int p) -> Result<PpidAndCommand> {
    if (checked && p == pid) {
      auto first = as_ps_would_name(*checked);
      checked.reset();
      return first;
    }
    return GetPpidAndCommand(p);
  });
}

}  // namespace

Result<int> GetPidBySocket(std::string_view network, std::string_view address, std::uint16_t port) {
  return pid_by_socket(network, address, port, nullptr);
}

Result<int> GetPidByFlow(std::string_view network, std::string_view address, std::uint16_t port,
                         std::string_view remote_address, std::uint16_t remote_port) {
  return pid_by_flow(network, address, port, remote_address, remote_port, nullptr);
}

Result<std::vector<std::string>> GetProcessesByFlow(std::string_view network, std::string_view address,
                                                    std::uint16_t port, std::string_view remote_address,
                                                    std::uint16_t remote_port) {
  statsOfOneLookup stats;
  std::optional<ProcStat> checked;
  CORVANE_TRY(pid, pid_by_flow(network, address, port, remote_address, remote_port, &checked));
  return chain_from(pid, std::move(checked));
}

void ForgetOwners() { owners().clear(); }

Result<std::string> GetCommandNameBySocket(std::string_view network, std::string_view address, std::uint16_t port) {
  CORVANE_TRY(pid, GetPidBySocket(network, address, port));
  CORVANE_TRY(stat, read_stat(pid));
  return std::move(stat.comm);
}

Result<PpidAndCommand> GetPpidAndCommand(int pid) {
  CORVANE_TRY(stat, read_stat(pid));
  return as_ps_would_name(stat);
}

Result<std::vector<std::string>> GetProcessesBySocket(std::string_view network, std::string_view address,
                                                      std::uint16_t port) {
  statsOfOneLookup stats;
  std::optional<ProcStat> checked;
  CORVANE_TRY(pid, pid_by_socket(network, address, port, &checked));
  return chain_from(pid, std::move(checked));
}

}  // namespace corvane::lsof::native
