// The DNS client through a real engine (dispatcher, outbound manager, the direct outbound) against
// name servers on loopback whose answers the tests script: what is accepted, what is dropped,
// the order of servers, the cache and the shared queries.
#include "engine/app/dns/server.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include <latch>
#include <set>

#include "common/dns/edns.h"
#include "engine/common/serial/typed_message.h"
#include "engine/common/session/session.h"
#include "engine/proxy/freedom/config.pb.h"
#include "engine/app/dns/testing/scripted_server.h"
#include "engine/testing/engine_harness.h"

namespace ondrix::app::dns {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
namespace pb = ::ondrix::core::app::dns;
namespace wire = corvane::dns;
using namespace std::chrono_literals;
using ondrix::testing::Engine;
using ondrix::testing::LogCapture;
using testing::Received;
using testing::RecordSink;
using testing::ScriptedServer;

std::array<std::byte, 4> V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return {std::byte{a}, std::byte{b}, std::byte{c}, std::byte{d}};
}

// Answers A queries with `ip` and AAAA queries with 2001:db8::<last byte of ip>.
ScriptedServer::Handler Answering(std::array<std::byte, 4> ip, uint32_t ttl = 300) {
  return [ip, ttl](ScriptedServer& s, const Received& r) {
    const auto& q = r.query.questions.at(0);
    std::vector<wire::Record> answers;
    if (q.type == wire::RRType::A) answers.push_back(wire::Record::MakeA(q.name, ttl, ip));
    if (q.type == wire::RRType::AAAA) {
      std::array<std::byte, 16> v6{std::byte{0x20}, std::byte{0x01}, std::byte{0x0d}, std::byte{0xb8}};
      v6[15] = ip[3];
      answers.push_back(wire::Record::MakeAAAA(q.name, ttl, v6));
    }
    s.Send(ScriptedServer::Encode(ScriptedServer::ReplyTo(r.query, answers)), r.from);
  };
}

pb::NameServer* AddServer(pb::Config& c, uint16_t port, std::vector<std::string> prioritized = {}) {
  return testing::AddServer(c, "127.0.0.1", port, std::move(prioritized));
}

using testing::Text;

// An engine with the direct outbound and this DNS client.
struct Client {
  explicit Client(const pb::Config& dns) : engine(Config(dns)) {}
  static ::ondrix::core::Config Config(const pb::Config& dns) {
    auto c =
        ondrix::testing::EngineConfig({ondrix::testing::Outbound("direct", ::ondrix::core::proxy::freedom::Config{})});
    *c.add_app() = common::serial::ToTypedMessage(dns);
    return c;
  }
  Server& server() { return *std::dynamic_pointer_cast<Server>(engine.instance().GetFeature<features::dns::Client>()); }
  std::shared_ptr<ClassicNameServer> udp(size_t i) { return server().UDPServers().at(i); }
  // The lookup's result as text (co_spawn needs a default-constructible result).
  std::string Lookup(const std::string& d) { return Run(server().LookupIP(d)); }
  std::string Lookup4(const std::string& d) { return Run(server().LookupIPv4(d)); }
  std::string Lookup6(const std::string& d) { return Run(server().LookupIPv6(d)); }
  std::string Run(asio::awaitable<corvane::Result<IPList>> lookup) {
    return engine.Run([](asio::awaitable<corvane::Result<IPList>> l) -> asio::awaitable<std::string> {
      co_return Text(co_await std::move(l));
    }(std::move(lookup)));
  }

  Engine engine;
};

class DnsClient : public ::testing::Test {
 protected:
  void SetUp() override { corvane::stats::SetDefaultDBService(sink); }
  void TearDown() override { corvane::stats::SetDefaultDBService(nullptr); }
  std::shared_ptr<RecordSink> sink = std::make_shared<RecordSink>();
};

TEST_F(DnsClient, ResolvesThroughTheEngineAndCachesWithStatisticsRecords) {
  ScriptedServer ns(Answering(V4(192, 0, 2, 7)));
  pb::Config c;
  AddServer(c, ns.port());
  Client client(c);
  ASSERT_TRUE(client.engine.ok()) << client.engine.error();

  EXPECT_EQ(client.Lookup4("a.test"), "192.0.2.7");
  EXPECT_EQ(client.Lookup6("b.test"), "[2001:db8::7]");
  EXPECT_EQ(client.Lookup("c.test"), "192.0.2.7,[2001:db8::7]");
  EXPECT_EQ(ns.Queries().size(), 4u);  // A, AAAA, then both
  // From the cache, whatever the case of the name; no new query.
  EXPECT_EQ(client.Lookup4("A.Test."), "192.0.2.7");
  EXPECT_EQ(ns.Queries().size(), 4u);

  auto logged = sink->WaitFor(4);
  ASSERT_EQ(logged.size(), 4u);
  std::string target = "dns:127.0.0.1:" + std::to_string(ns.port());
  struct Want {
    const char* request;
    int32_t type;
    const char* response;
    int32_t n;
    const char* tag;
  };
  // The record of a query names the outbound it left through.
  const Want want[] = {{"a.test", 0, "192.0.2.7", 1, "direct"},
                       {"b.test", 1, "2001:db8::7", 1, "direct"},
                       {"c.test", 2, "192.0.2.7,2001:db8::7", 2, "direct"},
                       {"a.test", 0, "192.0.2.7", 1, "cached"}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(logged[i].target, target);
    EXPECT_EQ(logged[i].record_type, 1);
    EXPECT_EQ(logged[i].request, want[i].request);
    EXPECT_EQ(logged[i].query_type, want[i].type);
    EXPECT_EQ(logged[i].response, want[i].response);
    EXPECT_EQ(logged[i].num_ips, want[i].n);
    EXPECT_EQ(logged[i].tag, want[i].tag) << i;
  }
  // Each query was its own flow through the direct outbound: its own socket.
  std::set<uint16_t> ports;
  for (const auto& q : ns.Queries()) ports.insert(q.from.port());
  EXPECT_EQ(ports.size(), 4u);
}

TEST_F(DnsClient, DropsSpoofedRepliesAndTakesTheServersOwn) {
  ScriptedServer ns;
  ns.SetHandler([](ScriptedServer& s, const Received& r) {
    const auto& q = r.query.questions.at(0);
    auto forged = ScriptedServer::ReplyTo(r.query, {wire::Record::MakeA(q.name, 300, V4(6, 6, 6, 6))});
    // The right id and question, but from another port of the server's host.
    s.SendFromOtherPort(ScriptedServer::Encode(forged), r.from);
    // From the server's port: a wrong id, then the right id with another question.
    auto wrong_id = forged;
    wrong_id.header.id = static_cast<uint16_t>(r.query.header.id + 1);
    s.Send(ScriptedServer::Encode(wrong_id), r.from);
    auto other = forged;
    other.questions[0].name = wire::Name::FromText("other.test").value();
    s.Send(ScriptedServer::Encode(other), r.from);
    auto other_type = forged;
    other_type.questions[0].type = wire::RRType::AAAA;
    s.Send(ScriptedServer::Encode(other_type), r.from);
    // The real answer, its question in another letter case, then the same id once more.
    auto real = ScriptedServer::ReplyTo(r.query, {wire::Record::MakeA(q.name, 300, V4(192, 0, 2, 1))});
    real.questions[0].name = wire::Name::FromText("SPOOF.test").value();
    s.Send(ScriptedServer::Encode(real), r.from);
    auto twice = ScriptedServer::ReplyTo(r.query, {wire::Record::MakeA(q.name, 300, V4(6, 6, 6, 7))});
    s.Send(ScriptedServer::Encode(twice), r.from);
  });
  pb::Config c;
  AddServer(c, ns.port());
  Client client(c);
  ASSERT_TRUE(client.engine.ok()) << client.engine.error();

  EXPECT_EQ(client.Lookup4("spoof.test"), "192.0.2.1");
  auto st = client.udp(0)->Stats();
  // Other port, wrong id, other name, other type. The second answer finds the query's flow
  // already ended with the first.
  EXPECT_EQ(st.dropped, 4u);
  EXPECT_EQ(st.failed, 0u);
  EXPECT_EQ(client.Lookup4("spoof.test"), "192.0.2.1");  // the cache kept the real one
  EXPECT_EQ(ns.Queries().size(), 1u);
}

TEST_F(DnsClient, MessageIdsAreUnpredictable) {
  ScriptedServer ns(Answering(V4(10, 0, 0, 1)));
  pb::Config c;
  AddServer(c, ns.port());
  Client client(c);
  ASSERT_TRUE(client.engine.ok());
  for (int i = 0; i < 64; ++i) ASSERT_EQ(client.Lookup4("n" + std::to_string(i) + ".test"), "10.0.0.1");
  auto qs = ns.Queries();
  ASSERT_EQ(qs.size(), 64u);
  std::set<uint16_t> ids;
  int steps_of_one = 0;
  for (size_t i = 0; i < qs.size(); ++i) {
    ids.insert(qs[i].query.header.id);
    if (i > 0 && static_cast<uint16_t>(qs[i].query.header.id - qs[i - 1].query.header.id) == 1) ++steps_of_one;
  }
  EXPECT_GE(ids.size(), 62u);  // random 16-bit ids: a repeat among 64 is rare, two are very rare
  EXPECT_LE(steps_of_one, 2);  // not a counter
}

TEST_F(DnsClient, AnnouncesTheClientSubnet) {
  ScriptedServer ns(Answering(V4(10, 0, 0, 1)));
  pb::Config c;
  AddServer(c, ns.port());
  c.set_client_ip(std::string("\xcb\x00\x71\x4d", 4));  // 203.0.113.77
  Client client(c);
  ASSERT_TRUE(client.engine.ok());
  ASSERT_EQ(client.Lookup4("ecs.test"), "10.0.0.1");
  auto q = ns.Queries().at(0).query;
  EXPECT_TRUE(q.header.has(wire::Header::kRD));
  const wire::Record* rec = wire::FindOpt(q);
  ASSERT_NE(rec, nullptr);
  auto opt = wire::Opt::FromRecord(*rec);
  ASSERT_TRUE(opt);
  EXPECT_EQ(opt->udp_payload_size, 1350);
  EXPECT_EQ(rec->ttl, 0xE0008000u);
  ASSERT_EQ(opt->options.size(), 1u);
  auto subnet = wire::ClientSubnet::FromOption(opt->options[0]);
  ASSERT_TRUE(subnet) << subnet.error().text();
  EXPECT_EQ(subnet->family, 1);
  EXPECT_EQ(subnet->source_prefix, 24);
  EXPECT_EQ(subnet->scope_prefix, 0);
  EXPECT_EQ(subnet->address, (std::vector<std::byte>{std::byte{203}, std::byte{0}, std::byte{113}}));
}

// Truncated and malformed replies fail the query at that server at once; the next one answers.
TEST_F(DnsClient, UnusableRepliesGiveWayToTheNextServer) {
  struct Case {
    const char* what;
    std::function<std::vector<std::byte>(const Received&)> reply;
  };
  const Case cases[] = {
      {"TC set",
       [](const Received& r) {
         auto m = ScriptedServer::ReplyTo(r.query);
         m.header.flags |= wire::Header::kTC;
         return ScriptedServer::Encode(m);
       }},
      {"record cut short",
       [](const Received& r) {
         auto m =
             ScriptedServer::ReplyTo(r.query, {wire::Record::MakeA(r.query.questions[0].name, 60, V4(6, 6, 6, 6))});
         auto b = ScriptedServer::Encode(m);
         b.resize(b.size() - 3);
         return b;
       }},
      {"compression loop in the answer",
       [](const Received& r) {
         auto m =
             ScriptedServer::ReplyTo(r.query, {wire::Record::MakeA(r.query.questions[0].name, 60, V4(6, 6, 6, 6))});
         auto b = ScriptedServer::Encode(m);
         size_t owner = 12 + r.query.questions[0].name.wire_length() + 4;
         b[owner] = std::byte{0xC0};
         b[owner + 1] = static_cast<std::byte>(owner);
         return b;
       }},
  };
  for (const auto& k : cases) {
    ScriptedServer bad([&k](ScriptedServer& s, const Received& r) { s.Send(k.reply(r), r.from); });
    ScriptedServer good(Answering(V4(192, 0, 2, 9)));
    pb::Config c;
    AddServer(c, bad.port());
    AddServer(c, good.port());
    Client client(c);
    ASSERT_TRUE(client.engine.ok());
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.Lookup4("x.test"), "192.0.2.9") << k.what;
    // Well inside the 4 s a silent server would cost.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << k.what;
    EXPECT_EQ(client.udp(0)->Stats().failed, 1u) << k.what;
  }
}

TEST_F(DnsClient, EmptyAnswersAndNameErrorsStandWithoutAskingFurther) {
  ScriptedServer first([](ScriptedServer& s, const Received& r) {
    uint8_t rcode = r.query.questions[0].name.ToString() == "missing.test." ? 3 : 0;
    s.Send(ScriptedServer::Encode(ScriptedServer::ReplyTo(r.query, {}, rcode)), r.from);
  });
  ScriptedServer second(Answering(V4(192, 0, 2, 9)));
  pb::Config c;
  AddServer(c, first.port());
  AddServer(c, second.port());
  Client client(c);
  ASSERT_TRUE(client.engine.ok());
  EXPECT_EQ(client.Lookup4("empty.test"), "error: empty response");
  EXPECT_EQ(client.Lookup4("missing.test"), "error: rcode: 3");
  EXPECT_EQ(client.Lookup4("missing.test"), "error: rcode: 3");  // from the cache
  EXPECT_EQ(first.Queries().size(), 2u);
  EXPECT_TRUE(second.Queries().empty());
}

TEST_F(DnsClient, PrioritizedDomainsGoToTheirServer) {
  ScriptedServer general(Answering(V4(10, 0, 0, 1)));
  ScriptedServer special(Answering(V4(10, 0, 0, 2)));
  pb::Config c;
  AddServer(c, general.port());
  AddServer(c, special.port(), {"Corp.Test"});
  Client client(c);
  ASSERT_TRUE(client.engine.ok());
  EXPECT_EQ(client.Lookup4("www.corp.test"), "10.0.0.2");
  EXPECT_EQ(client.Lookup4("WWW.CORP.TEST"), "10.0.0.2");  // from the cache: one query
  EXPECT_EQ(client.Lookup4("www.other.test"), "10.0.0.1");
  EXPECT_EQ(special.Queries().size(), 1u);
  EXPECT_EQ(general.Queries().size(), 1u);
}

// A prioritized server that never answers costs 4 s, is asked once more in the full list, and
// then the next server answers.
TEST_F(DnsClient, SilentServerTimesOutAndTheNextAnswers) {
  ScriptedServer silent;
  ScriptedServer good(Answering(V4(10, 0, 0, 3)));
  pb::Config c;
  AddServer(c, silent.port(), {"slow.test"});
  AddServer(c, good.port());
  Client client(c);
  ASSERT_TRUE(client.engine.ok());
  LogCapture log;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.Lookup4("slow.test"), "10.0.0.3");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 8s);
  EXPECT_EQ(silent.Queries().size(), 2u);
  EXPECT_EQ(good.Queries().size(), 1u);
  EXPECT_TRUE(log.Contains("failed to lookup ip for domain slow.test at server udp:127.0.0.1:"));
  auto logged = sink->WaitFor(3);
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0].response.rfind("failed to query ips: ", 0), 0u) << logged[0].response;
}

// Both families wait for both answers; a server that never answers AAAA still gives the A
// answer once the 4 s are over.
TEST_F(DnsClient, BothFamiliesWaitForBothAnswers) {
  ScriptedServer ns;
  ns.SetHandler([](ScriptedServer& s, const Received& r) {
    bool v4 = r.query.questions[0].type == wire::RRType::A;
    std::string name = r.query.questions[0].name.ToString();
    if (name == "no6.test." && !v4) return;                                // never answers AAAA
    if (name == "late6.test." && !v4) std::this_thread::sleep_for(300ms);  // AAAA comes second
    Answering(V4(10, 0, 0, 4))(s, r);
  });
  pb::Config c;
  AddServer(c, ns.port());
  Client client(c);
  ASSERT_TRUE(client.engine.ok());
  EXPECT_EQ(client.Lookup("late6.test"), "10.0.0.4,[2001:db8::4]");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.Lookup("no6.test"), "10.0.0.4");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4s);
}

TEST_F(DnsClient, ConcurrentLookupsOfOneNameShareOneQuery) {
  ScriptedServer ns;
  ns.SetHandler([](ScriptedServer& s, const Received& r) {
    std::this_thread::sleep_for(200ms);  // every lookup is waiting by now
    Answering(V4(10, 1, 2, 3))(s, r);
  });
  pb::Config c;
  AddServer(c, ns.port());
  Client client(c);
  ASSERT_TRUE(client.engine.ok());
  constexpr int kLookups = 100;
  std::latch done(kLookups);
  std::mutex mu;
  std::vector<std::string> results;
  auto engine_loop = client.engine.instance().PickExecutor();
  ASSERT_TRUE(engine_loop);
  for (int i = 0; i < kLookups; ++i) {
    // Half on the stack loop, half on the engine loop: waiters on two threads.
    asio::any_io_executor ex = i % 2 ? client.engine.executor().get() : engine_loop->get();
    // Captureless, so the frame holds everything it uses (a capturing lambda would die first).
    auto lookup = [](Server& s, std::mutex& mu, std::vector<std::string>& results,
                     std::latch& done) -> asio::awaitable<void> {
      auto r = co_await s.LookupIPv4("shared.test");
      {
        std::lock_guard lock(mu);
        results.push_back(Text(r));
      }
      done.count_down();
    };
    asio::co_spawn(ex, lookup(client.server(), mu, results, done), asio::detached);
  }
  done.wait();
  EXPECT_EQ(ns.Queries().size(), 1u);
  ASSERT_EQ(results.size(), size_t{kLookups});
  for (const auto& r : results) EXPECT_EQ(r, "10.1.2.3");
}

TEST_F(DnsClient, StaticHostsAndProxiedDomains) {
  ScriptedServer ns(Answering(V4(10, 9, 9, 9)));
  pb::Config c;
  AddServer(c, ns.port());
  auto map = [&](const std::string& domain, const std::string& ip, const std::string& proxied) {
    auto* m = c.add_static_hosts();
    m->set_type(pb::Full);
    m->set_domain(domain);
    if (!ip.empty()) m->add_ip(ip);
    m->set_proxied_domain(proxied);
  };
  map("fixed.test", std::string("\x0a\x00\x00\x05", 4), "");
  map("short.test", "", "fixed.test");
  // a1 -> a2 -> ... -> a6: five replacements, then the name servers are asked for a6.
  for (int i = 1; i <= 5; ++i) map("a" + std::to_string(i) + ".test", "", "a" + std::to_string(i + 1) + ".test");
  map("a6.test", std::string("\x0a\x00\x00\x06", 4), "");
  map("local.test", std::string("\x7f\x00\x00\x01", 4), "");
  Client client(c);
  ASSERT_TRUE(client.engine.ok());
  EXPECT_EQ(client.Lookup4("fixed.test"), "10.0.0.5");
  EXPECT_EQ(client.Lookup4("SHORT.test"), "10.0.0.5");
  EXPECT_EQ(client.Lookup6("local.test"), "[::1]");
  EXPECT_TRUE(ns.Queries().empty());
  EXPECT_EQ(client.Lookup4("a1.test"), "10.9.9.9");
  ASSERT_EQ(ns.Queries().size(), 1u);
  EXPECT_EQ(ns.Queries()[0].query.questions[0].name.ToString(), "a6.test.");
}

TEST(DnsClientBuild, RefusesWhatItCannotServe) {
  struct Case {
    const char* what;
    std::function<void(pb::Config&)> fill;
    const char* error;
  };
  const Case cases[] = {
      {"TCP server",
       [](pb::Config& c) { AddServer(c, 53)->mutable_address()->set_network(::ondrix::core::common::net::TCP); },
       "DNS server 127.0.0.1:53 uses TCP: only UDP name servers are supported"},
      {"client IP of 5 bytes", [](pb::Config& c) { c.set_client_ip("12345"); }, "unexpected IP length 5"},
      {"bad host entry",
       [](pb::Config& c) {
         auto* m = c.add_static_hosts();
         m->set_domain("x.test");
       },
       "failed to create hosts"},
      {"bad prioritized domain",
       [](pb::Config& c) {
         auto* p = AddServer(c, 53)->add_prioritized_domain();
         p->set_type(pb::Regex);
         p->set_domain("(");
       },
       "failed to create prioritized domain"},
  };
  for (const auto& k : cases) {
    pb::Config c;
    k.fill(c);
    auto s = Server::New(c);
    ASSERT_FALSE(s) << k.what;
    EXPECT_NE(s.error().text().find(k.error), std::string::npos) << k.what << ": " << s.error().text();
  }
  // The whole engine refuses to start with such a server.
  pb::Config tcp;
  AddServer(tcp, 53)->mutable_address()->set_network(::ondrix::core::common::net::TCP);
  Engine e(Client::Config(tcp));
  EXPECT_FALSE(e.ok());
  EXPECT_NE(e.error().find("only UDP name servers are supported"), std::string::npos) << e.error();
}

TEST(DnsClientBuild, DefaultsToTheSystemResolverAndARandomTag) {
  auto a = Server::New(pb::Config{});
  auto b = Server::New(pb::Config{});
  ASSERT_TRUE(a && b);
  ASSERT_EQ((*a)->Clients().size(), 1u);
  EXPECT_EQ((*a)->Clients()[0]->Name(), "localhost");
  EXPECT_EQ((*a)->Tag().size(), std::string("ondrix.system.").size() + 36);
  EXPECT_EQ((*a)->Tag().rfind("ondrix.system.", 0), 0u);
  EXPECT_NE((*a)->Tag(), (*b)->Tag());
  pb::Config tagged;
  tagged.set_tag("dns-in");
  auto t = Server::New(tagged);
  ASSERT_TRUE(t);
  auto inbound = std::make_shared<common::session::Inbound>();
  inbound->Tag = "dns-in";
  EXPECT_TRUE((*t)->IsOwnLink(common::session::ContextWithInbound(ctx::Background(), inbound)));
  EXPECT_FALSE((*t)->IsOwnLink(ctx::Background()));
}

// The bounds under a flood of distinct names: the pending table refuses beyond its cap, the
// cache keeps the most recently used names; exercised without the engine, answers handed in.
TEST(ClassicNameServerBounds, PendingAndCacheStayBounded) {
  auto server = net::UDPDestination(net::LocalHostIP(), net::Port(53));
  auto ns = std::make_shared<ClassicNameServer>(server, "", ClassicNameServer::Limits{50, 20});
  std::vector<std::vector<std::byte>> sent;
  ns->SetSender([&](const ctx::Context&, const net::Destination&, common::buf::BufferPtr b) {
    sent.emplace_back(b->Bytes().begin(), b->Bytes().end());
  });
  auto answer_all = [&] {
    for (auto& q : sent) {
      auto m = wire::DecodeMessage(q).value();
      ns->HandleResponse(server, ScriptedServer::Encode(ScriptedServer::ReplyTo(
                                     m, {wire::Record::MakeA(m.questions[0].name, 300, V4(10, 0, 0, 1))})));
    }
    sent.clear();
  };
  int refused = 0;
  for (int i = 0; i < 1000; ++i) {
    auto r = ns->SendQuery(ctx::Background(), "flood" + std::to_string(i) + ".test.", true, false);
    if (!r) {
      ++refused;
      EXPECT_TRUE(IsServerFailure(r.error()));
    }
  }
  EXPECT_EQ(ns->PendingQueries(), 20u);
  EXPECT_EQ(refused, 980);
  answer_all();
  EXPECT_EQ(ns->PendingQueries(), 0u);
  EXPECT_EQ(ns->CachedNames(), 20u);

  // Fill past the cap, reading the first name now and then: it survives, the oldest others go.
  for (int round = 0; round < 5; ++round) {
    ASSERT_TRUE(ns->FindIPsForDomain("flood0.test.", true, false));
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(ns->SendQuery(ctx::Background(), "r" + std::to_string(round) + "-" + std::to_string(i) + ".test.",
                                true, false));
    }
    answer_all();
  }
  EXPECT_EQ(ns->CachedNames(), 50u);
  EXPECT_TRUE(ns->FindIPsForDomain("flood0.test.", true, false));
  EXPECT_TRUE(ns->FindIPsForDomain("flood1.test.", true, false).error().is(RecordNotFound()));
  EXPECT_TRUE(ns->FindIPsForDomain("r4-19.test.", true, false));
}

}  // namespace
}  // namespace ondrix::app::dns
