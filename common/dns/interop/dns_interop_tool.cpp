// Line-driven access to our DNS code for the cross-check against an independent decoder
// (check_with_dnspython.py). Reads "<op> <hex> [<hex>]" lines, answers each with one line:
// "ok <result>" or "err <text>".
//
//   decode <msg>           our reading of the message, in the canonical form the script builds
//   repack <msg>           the message decoded and encoded again
//   query <msg>            ParseDNSQuery: "<type> <domain>"
//   ecs <msg>              the first client-subnet option: "<family> <source> <scope> <address>"
//   ecsquery <name> <ip> <prefix>   an A query with OPT (1350, DO) and a client subnet
//   fake <query>           the fake DNS answer (one fake DNS for the whole run, default range)
//   fallback <query>       the truncated reply of the DNS fallback handler
//   cache <answer> <query> the answer stored, then the cache's reply to the query
//
// Run as "dns_interop_tool serve <port>" it is a fake DNS server on 127.0.0.1 instead: every
// UDP query gets fake DNS's answer, refused queries get none (for tests with a real resolver
// client, inside a network namespace of their own).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/dns/cache/dns_cache.h"
#include "common/dns/edns.h"
#include "common/dns/fakedns/fakedns.h"
#include "common/dns/message.h"
#include "common/dns/query.h"
#include "proxy/dnsfallback/truncated_reply.h"

namespace {

using namespace corvane;
using namespace corvane::dns;
using Bytes = std::vector<std::byte>;

Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::byte>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string ToHex(std::span<const std::byte> b) {
  std::string s;
  for (std::byte x : b) s += fmt::format("{:02x}", std::to_integer<unsigned>(x));
  return s;
}

// Per section, records sorted: "name-wire/type/class/ttl/rdata-wire", joined by ",".
std::string Canonical(const Message& m) {
  auto section = [](const std::vector<Record>& rs) {
    std::vector<std::string> items;
    for (const Record& r : rs) {
      items.push_back(fmt::format("{}/{}/{}/{}/{}", ToHex(r.name.wire()), static_cast<unsigned>(r.type),
                                  static_cast<unsigned>(r.klass), r.ttl, ToHex(r.data)));
    }
    std::sort(items.begin(), items.end());
    std::string out;
    for (const auto& i : items) out += (out.empty() ? "" : ",") + i;
    return out;
  };
  std::string q;
  for (const Question& x : m.questions) {
    q += fmt::format("{}{}/{}/{}", q.empty() ? "" : ",", ToHex(x.name.wire()), static_cast<unsigned>(x.type),
                     static_cast<unsigned>(x.klass));
  }
  return fmt::format("id={} flags={} q={} an={} ns={} ar={}", m.header.id, m.header.flags, q, section(m.answers),
                     section(m.authorities), section(m.additionals));
}

std::string Handle(const std::string& op, std::istringstream& in) {
  static auto fake = fakedns::NewSimpleFakeDns("172.30.0.0", "172.30.16.255", "").value();
  std::string a, b, c;
  in >> a >> b >> c;
  if (op == "decode" || op == "repack") {
    auto m = DecodeMessage(FromHex(a));
    if (!m) return "err " + m.error().text();
    if (op == "decode") return "ok " + Canonical(*m);
    auto wire = EncodeMessage(*m);
    if (!wire) return "err " + wire.error().text();
    return "ok " + ToHex(*wire);
  }
  if (op == "query") {
    auto q = ParseDNSQuery(FromHex(a));
    if (!q) return "err " + q.error().text();
    return "ok " + q->type + " " + q->domain;
  }
  if (op == "ecs") {
    auto m = DecodeMessage(FromHex(a));
    if (!m) return "err " + m.error().text();
    const Record* rec = FindOpt(*m);
    if (rec == nullptr) return "err no OPT record";
    auto opt = Opt::FromRecord(*rec);
    if (!opt) return "err " + opt.error().text();
    for (const EdnsOption& o : opt->options) {
      if (o.code != kOptionClientSubnet) continue;
      auto s = ClientSubnet::FromOption(o);
      if (!s) return "err " + s.error().text();
      return fmt::format("ok {} {} {} {}", s->family, s->source_prefix, s->scope_prefix, ToHex(s->address));
    }
    return "err no client subnet option";
  }
  if (op == "ecsquery") {
    Message m;
    m.header.id = 0x4321;
    m.header.flags = Header::kRD;
    auto name = Name::FromText(a);
    if (!name) return "err " + name.error().text();
    m.questions.push_back({*name, RRType::A, RRClass::IN});
    Opt opt;
    opt.udp_payload_size = 1350;
    opt.extended_rcode = 0;
    opt.flags = Opt::kDO;
    auto subnet = ClientSubnet::ForAddress(FromHex(b), static_cast<std::uint8_t>(std::stoi(c)));
    if (!subnet) return "err " + subnet.error().text();
    opt.options.push_back(subnet->ToOption());
    m.additionals.push_back(opt.ToRecord());
    auto wire = EncodeMessage(m);
    if (!wire) return "err " + wire.error().text();
    return "ok " + ToHex(*wire);
  }
  if (op == "fake") {
    auto reply = fake->GenerateFakeResponse(FromHex(a));
    if (!reply) return "err " + reply.error().text();
    return "ok " + ToHex(*reply);
  }
  if (op == "fallback") {
    auto reply = proxy::dnsfallback::TruncatedReply(FromHex(a));
    if (!reply) return "err " + reply.error().text();
    return "ok " + ToHex(*reply);
  }
  if (op == "cache") {
    cache::simpleDnsCache store;
    store.Store(FromHex(a));
    Bytes hit = store.Query(FromHex(b));
    if (hit.empty()) return "err miss";
    return "ok " + ToHex(hit);
  }
  return "err unknown op " + op;
}

int Serve(int port) {
  auto fake = fakedns::NewSimpleFakeDns("172.30.0.0", "172.30.16.255", "").value();
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("bind");
    return 1;
  }
  std::cout << "serving" << std::endl;
  std::byte buf[65536];
  for (;;) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer), &len);
    if (n < 0) continue;
    auto reply = fake->GenerateFakeResponse(std::span<const std::byte>(buf, static_cast<std::size_t>(n)));
    if (!reply) continue;
    ::sendto(fd, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&peer), len);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "serve") return Serve(std::stoi(argv[2]));
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string op;
    in >> op;
    std::cout << Handle(op, in) << std::endl;
  }
  return 0;
}
