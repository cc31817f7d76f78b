#include "common/lsof/sock_diag.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace corvane::lsof {
namespace {

SocketEnd end_from(int family, const __be32 (&addr)[4], __be16 port) {
  SocketEnd end;
  if (family == AF_INET) {
    end.ipv4 = true;
    std::memcpy(end.addr.data(), addr, 4);
  } else {
    end = SocketEndFromIPv6(reinterpret_cast<const std::uint8_t*>(addr));
  }
  end.port = ntohs(port);
  return end;
}

}  // namespace

Result<bool> ParseDiagDatagram(std::span<const std::byte> datagram, std::vector<SocketEntry>& out) {
  std::size_t offset = 0;
  while (offset + sizeof(nlmsghdr) <= datagram.size()) {
    nlmsghdr header;
    std::memcpy(&header, datagram.data() + offset, sizeof header);
    if (header.nlmsg_len < sizeof header || header.nlmsg_len > datagram.size() - offset) {
      return Fail("malformed netlink message");
    }
    const std::byte* body = datagram.data() + offset + NLMSG_HDRLEN;
    std::size_t body_len = header.nlmsg_len - std::min<std::size_t>(header.nlmsg_len, NLMSG_HDRLEN);
    if (header.nlmsg_type == NLMSG_DONE) return true;
    if (header.nlmsg_type == NLMSG_ERROR) {
      nlmsgerr err{};
      if (body_len < sizeof err) return Fail("malformed netlink error");
      std::memcpy(&err, body, sizeof err);
      if (err.error == 0) return true;
      return Fail(fmt::format("sock_diag: {}", std::strerror(-err.error)), -err.error);
    }
    if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY) {
      inet_diag_msg msg;
      if (body_len < sizeof msg) return Fail("malformed inet_diag message");
      std::memcpy(&msg, body, sizeof msg);
      out.push_back(SocketEntry{end_from(msg.idiag_family, msg.id.idiag_src, msg.id.idiag_sport),
                                end_from(msg.idiag_family, msg.id.idiag_dst, msg.id.idiag_dport), msg.idiag_inode});
    }
    offset += NLMSG_ALIGN(header.nlmsg_len);
  }
  if (offset != datagram.size() && offset < datagram.size()) return Fail("malformed netlink message");
  return false;
}

namespace {

// The kernel's filter program for "source port == p or destination port == p", from the range
// tests every kernel knows. A test is an op whose following op holds the port in `no`; `yes`
// and `no` are the bytes to jump by when the test holds or fails. Landing on the end accepts,
// four bytes past it rejects. The kernel accepts only jumps to ops on the chain of `yes` jumps,
// so the "or" is a jump op between the two halves, as in the kernel's own documentation.
struct portFilter {
  nlattr attr;
  inet_diag_bc_op ops[9];
};

portFilter port_filter(std::uint16_t port) {
  portFilter f{};
  f.attr.nla_len = sizeof f;
  f.attr.nla_type = INET_DIAG_REQ_BYTECODE;
  // Offsets: source tests at 0 and 8, the jump at 16, destination tests at 20 and 28, end 36.
  auto test = [&](int at, unsigned char code, std::uint16_t no) {
    f.ops[at] = {code, 8, no};
    f.ops[at + 1] = {INET_DIAG_BC_NOP, 0, port};
  };
  test(0, INET_DIAG_BC_S_GE, 20);        // fails: to the destination tests at 20
  test(2, INET_DIAG_BC_S_LE, 12);        // fails: to 20
  f.ops[4] = {INET_DIAG_BC_JMP, 4, 20};  // the source matched: to the end, accept
  test(5, INET_DIAG_BC_D_GE, 20);        // fails: to 40, reject
  test(7, INET_DIAG_BC_D_LE, 12);        // fails: to 40, reject
  return f;
}

}  // namespace

Result<std::vector<SocketEntry>> DumpSockets(int family, int protocol, std::optional<std::uint16_t> port) {
  int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return Fail(fmt::format("sock_diag socket: {}", std::strerror(errno)));
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
    portFilter filter;
  } message{};
  message.header.nlmsg_len = port ? sizeof message : offsetof(decltype(message), filter);
  if (port) message.filter = port_filter(*port);
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.header.nlmsg_seq = 1;
  message.request.sdiag_family = static_cast<__u8>(family);
  message.request.sdiag_protocol = static_cast<__u8>(protocol);
  message.request.idiag_states = ~0u;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, &message, message.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    int err = errno;
    close(fd);
    return Fail(fmt::format("sock_diag send: {}", std::strerror(err)), err);
  }
  std::vector<SocketEntry> entries;
  std::vector<std::byte> buffer(32768);
  for (;;) {
    ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      return Fail(fmt::format("sock_diag receive: {}", std::strerror(err)), err);
    }
    auto done = ParseDiagDatagram(std::span(buffer).first(static_cast<std::size_t>(n)), entries);
    if (!done || *done) {
      close(fd);
      if (!done) return Fail(done.take_error());
      return entries;
    }
  }
}

namespace {

void put_end(const SocketEnd& end, bool as_ipv6, __be32 (&addr)[4], __be16& port) {
  std::memset(addr, 0, sizeof addr);
  if (end.ipv4 && as_ipv6) {
    auto* bytes = reinterpret_cast<std::uint8_t*>(addr);
    bytes[10] = 0xFF;
    bytes[11] = 0xFF;
    std::memcpy(bytes + 12, end.addr.data(), 4);
  } else {
    std::memcpy(addr, end.addr.data(), end.ipv4 ? 4 : 16);
  }
  port = htons(end.port);
}

// One exact request of one family; nullopt for "no such socket".
Result<std::optional<SocketEntry>> find_in_family(int fd, int family, int protocol, const SocketEnd& local,
                                                  const SocketEnd& remote) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = 2;
  message.request.sdiag_family = static_cast<__u8>(family);
  message.request.sdiag_protocol = static_cast<__u8>(protocol);
  message.request.idiag_states = ~0u;
  // Without these the kernel takes the request for one about a socket it once named, and
  // answers "stale" for any other.
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  const bool six = family == AF_INET6;
  // The kernel's UDP side reads the request's ends the other way round from its TCP side: it
  // looks up the socket a datagram from `src` to `dst` would reach.
  const bool swapped = protocol == IPPROTO_UDP;
  put_end(swapped ? remote : local, six, message.request.id.idiag_src, message.request.id.idiag_sport);
  put_end(swapped ? local : remote, six, message.request.id.idiag_dst, message.request.id.idiag_dport);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    int err = errno;
    return Fail(fmt::format("sock_diag send: {}", std::strerror(err)), err);
  }
  alignas(nlmsghdr) std::byte buffer[8192];
  for (;;) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      return Fail(fmt::format("sock_diag receive: {}", std::strerror(err)), err);
    }
    // The answer to a request without the dump flag is one message, with no end marker.
    std::vector<SocketEntry> entries;
    auto parsed = ParseDiagDatagram(std::span(buffer).first(static_cast<std::size_t>(n)), entries);
    if (!parsed) {
      if (parsed.error().code() == ENOENT) return std::optional<SocketEntry>();
      return Fail(parsed.take_error());
    }
    if (entries.empty()) return std::optional<SocketEntry>();
    return std::optional<SocketEntry>(entries.front());
  }
}

}  // namespace

Result<std::optional<SocketEntry>> FindSocket(int protocol, const SocketEnd& local, const SocketEnd& remote) {
  int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return Fail(fmt::format("sock_diag socket: {}", std::strerror(errno)));
  // An IPv4 flow may be held by an IPv6 socket (an IPv4-mapped address), which the IPv4 tables
  // do not always list; an IPv6 flow only by an IPv6 socket.
  const bool ipv4 = local.ipv4 && remote.ipv4;
  Result<std::optional<SocketEntry>> found = std::optional<SocketEntry>();
  for (int family : {AF_INET, AF_INET6}) {
    if (family == AF_INET && !ipv4) continue;
    found = find_in_family(fd, family, protocol, local, remote);
    if (!found || found->has_value()) break;
  }
  close(fd);
  return found;
}

}  // namespace corvane::lsof
