// The configuration document from JSON text to the configuration model: the key rules, every
// section's conversions and defaults, the error texts with their positions, and the check of
// what the engine runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "engine/app/dispatcher/config.pb.h"
#include "engine/app/proxyman/config.pb.h"
#include "engine/app/proxyman/inbound/config.pb.h"
#include "engine/common/protocol/headers.pb.h"
#include "engine/infra/conf/loader.h"
#include "engine/proxy/blackhole/config.pb.h"
#include "engine/proxy/freedom/config.pb.h"
#include "engine/proxy/socks/config.pb.h"
#include "engine/proxy/trellin/account.pb.h"
#include "engine/proxy/trellin/outbound/config.pb.h"
#include "engine/transport/internet/websocket/config.pb.h"

namespace ondrix::infra::conf {
namespace {

using ::testing::HasSubstr;
namespace dnspb = ::ondrix::core::app::dns;
namespace logpb = ::ondrix::core::app::log;
namespace netpb = ::ondrix::core::common::net;
namespace policypb = ::ondrix::core::app::policy;
namespace proxyman = ::ondrix::core::app::proxyman;
using common::serial::GetInstanceAs;

// Asset files held in memory, by name.
struct Assets {
  // The key is the file name exactly as a rule spells it: the reader looks it up unchanged, so
  // "ips.dat" and "IPS.DAT" would be two files.
  std::map<std::string, std::string> files;
  // The returned function captures this object by pointer, not a copy of the map. The Assets must
  // therefore stay alive, at the same address, for as long as the reader may be called.
  AssetReader Reader() const {
    return [this](std::string_view name) -> Result<std::string> {
      auto it = files.find(std::string(name));
      // An unknown name is a failed result rather than empty contents, so the loader takes its
      // "failed to open file" path. The tests match the loader's text and leave this inner text
      // open.
      if (it == files.end()) return corvane::Fail("open " + std::string(name) + ": no such file");
      return it->second;
    };
  }
};

// An attribute gets a key and no value. The lists are taken by value so that the strings can be
// moved into the message; callers pass temporaries and lose nothing.
router::Domain MakeDomain(router::Domain::Type type, std::string value, std::vector<std::string> attrs = {}) {
  router::Domain d;
  d.set_type(type);
  d.set_value(std::move(value));
  for (auto& a : attrs) d.add_attribute()->set_key(std::move(a));
  return d;
}

// geosite.dat with CN (two domains, one marked "ads") and US; ips.dat with one list "TEST".
Assets TestAssets() {
  // The lists are built as messages and serialized below, so the loader has to parse them as it
  // would the bytes of a real asset file. Tests count on the order used here: CN yields
  // "cn-site.test" first and the domain marked "ads" second.
  router::GeoSiteList sites;
  auto* cn = sites.add_entry();
  // Codes are stored in upper case while the rules ask for "cn", "us" or "test". A match therefore
  // depends on the loader raising the requested code to upper case first, which is also why its
  // errors say "NOPE" for "nope".
  cn->set_country_code("CN");
  *cn->add_domain() = MakeDomain(router::Domain::Domain_, "cn-site.test");
  *cn->add_domain() = MakeDomain(router::Domain::Full, "ads.cn-site.test", {"ads"});
  auto* us = sites.add_entry();
  us->set_country_code("US");
  *us->add_domain() = MakeDomain(router::Domain::Plain, "us");
  router::GeoIPList ips;
  auto* test = ips.add_entry();
  test->set_country_code("TEST");
  auto* cidr = test->add_cidr();
  // The explicit length is needed because the address holds zero bytes. Built from the literal
  // alone, the string would stop at the first zero and keep two bytes instead of the four of
  // 10.1.0.0.
  cidr->set_ip(std::string("\x0a\x01\x00\x00", 4));
  cidr->set_prefix(16);
  Assets a;
  a.files["geosite.dat"] = sites.SerializeAsString();
  a.files["ips.dat"] = ips.SerializeAsString();
  // These bytes do not parse as a protobuf message. The file can be opened but not decoded, which
  // separates the parse failure from the failure to open that a missing name gives.
  a.files["broken.dat"] = "\xff\xff\xff";
  return a;
}

// The static is built on the first call and lives until the program ends, which keeps the pointer
// inside the readers that Decode hands out valid. It is const, so no test can change the files
// another one sees.
const Assets& SharedAssets() {
  static const Assets a = TestAssets();
  return a;
}

// Decoding does not check whether the engine can run the result. Documents with a SOCKS inbound or
// a WebSocket transport decode here without error, and CheckSupported refuses them as a separate
// step.
Result<Config> Decode(std::string_view doc) { return DecodeJSONConfig(doc, SharedAssets().Reader()); }

// Finds a section by the full protobuf name of T, such as "ondrix.core.app.log.Config", and
// returns a copy of the first match. No match gives nullopt, so a test that dereferences the
// result at once relies on the document producing that section.
template <class T>
std::optional<T> App(const Config& c) {
  for (const auto& app : c.app()) {
    if (app.type() == T::descriptor()->full_name()) return *GetInstanceAs<T>(app);
  }
  return std::nullopt;
}

// A failed decode is recorded as a test failure but does not stop the test: the caller goes on
// with an empty config. A document that decodes without a router section gives the same empty
// config, with no failure recorded.
router::Config RouterOf(std::string_view doc) {
  auto c = Decode(doc);
  EXPECT_TRUE(c) << c.error().text();
  return c ? App<router::Config>(*c).value_or(router::Config()) : router::Config();
}

// The counterpart for documents that must fail. If one decodes after all, the failure is recorded
// together with the document, and the caller gets an empty text to match against.
std::string ErrorOf(std::string_view doc) {
  auto c = Decode(doc);
  EXPECT_FALSE(c) << doc;
  return c ? std::string() : c.error().text();
}

// One routing rule with the given keys, routed to "out".
std::string RuleDoc(std::string_view keys) {
  // The keys are pasted in unquoted and unescaped after a comma, so they must be one or more
  // complete JSON members. For example, "port": 443 gives a rule with the members "outboundTag":
  // "out" and "port": 443.
  return R"({"routing": {"rules": [{"outboundTag": "out", )" + std::string(keys) + "}]}}";
}

// ---- reading with comments ----

TEST(Document, CommentsDecodeAsIfAbsent) {
  const char* with = R"({
    // the log
    "log": {"loglevel": "debug", "access": "/var/log/a#b.log"},  # a hash comment
    /* the routing
       section */
    "routing": {"rules": [{"domain": ["full:x//y.test", "keyword:/*z*/"], "outboundTag": "o"}]}
  })";
  const char* without = R"({
    "log": {"loglevel": "debug", "access": "/var/log/a#b.log"},
    "routing": {"rules": [{"domain": ["full:x//y.test", "keyword:/*z*/"], "outboundTag": "o"}]}
  })";
  auto a = Decode(with);
  auto b = Decode(without);
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(b) << b.error().text();
  // Comparing the serialized bytes covers the whole config at once. It would still hold if both
  // documents lost the markers inside their strings, so the checks below look at those values
  // directly.
  EXPECT_EQ(a->SerializeAsString(), b->SerializeAsString());
  auto log = App<logpb::Config>(*a);
  EXPECT_EQ(log->access_log_path(), "/var/log/a#b.log");
  auto r = App<router::Config>(*a);
  EXPECT_EQ(r->rule(0).domain(0).value(), "x//y.test");
  EXPECT_EQ(r->rule(0).domain(1).value(), "/*z*/");
}

// Removing comments must not shift positions: a reported line has to be the one the user sees in
// an editor, also after a block comment that spans several lines.
TEST(Document, ErrorsNameTheLineOfTheFile) {
  // Line 12 holds the fault; comments above it span lines of their own.
  const char* syntax =
      "{\n"
      "  // 2\n"
      "  # 3\n"
      "  /* 4\n"
      "     5\n"
      "     6 */\n"
      "  \"log\": {\n"
      "    \"loglevel\": \"info\"\n"
      "  },\n"
      "  /* 10 */\n"
      "  \"outbounds\": [],\n"
      "  \"port\": ]\n"
      "}\n";
  EXPECT_THAT(ErrorOf(syntax), HasSubstr("failed to read config file at line 12 char 10"));
  const char* type = "{\n// 2\n# 3\n/* 4\n5\n6 */\n\n\n\n\n\n  \"port\": \"80\"\n}";
  std::string e = ErrorOf(type);
  EXPECT_THAT(e, HasSubstr("failed to read config file at line 12"));
  EXPECT_THAT(e, HasSubstr("cannot unmarshal string into \"port\" of type uint16"));
}

// The fault lies inside a rule, two levels below the top, yet the position must refer to the whole
// document and not to the rule's own text. The expected text stops after "char ", so the column is
// left open.
TEST(Document, NestedDecodingErrorsNameTheirLineToo) {
  std::string e = ErrorOf("{\"routing\": {\n  \"rules\": [\n    {\"outboundTag\": \"o\", \"attrs\": 7}\n  ]\n}}");
  EXPECT_THAT(e, HasSubstr("failed to read config file at line 3 char "));
  EXPECT_THAT(e, HasSubstr("invalid field rule > json: cannot unmarshal number 7 into \"attrs\" of type string"));
}

TEST(Document, DocumentLevelFailures) {
  struct Case {
    const char* doc;
    const char* error;
  };
  const Case cases[] = {
      {"", "failed to read config file >"},
      {"{\"log\": {", "failed to read config file >"},
      {"[1, 2]", "failed to read config file at line 1 char 0"},
      {R"({"routing": {"rules": [{"type": "nope"}]}})",
       "failed to parse json config > ondrix/infra/conf: unknown router rule type: nope"},
  };
  for (const auto& c : cases) EXPECT_THAT(ErrorOf(c.doc), HasSubstr(c.error)) << c.doc;
}

// Reading ends with the first complete value. The second object would fail, since a number is no
// log section, and the last word is not JSON, so success shows that neither was looked at.
TEST(Document, OnlyTheFirstValueIsRead) {
  auto c = Decode(R"({"log": {"loglevel": "error"}} {"log": 5} garbage)");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(App<logpb::Config>(*c)->error_log_level(), ::ondrix::core::common::log::Error);
}

// ---- key rules ----

TEST(KeyRules, CaseRepeatsNullAndUnknownKeys) {
  struct Case {
    const char* log;
    ::ondrix::core::common::log::Severity level;
  };
  // Row by row: a key matches whatever its case; of two spellings of one key the later wins, so
  // "debug" then "error" gives Error; a later null takes the value back to the default Warning
  // instead of leaving Debug; an unknown key is skipped with everything nested in it.
  const Case cases[] = {
      {R"({"LogLevel": "debug"})", ::ondrix::core::common::log::Debug},
      {R"({"loglevel": "debug", "LOGLEVEL": "error"})", ::ondrix::core::common::log::Error},
      {R"({"loglevel": "debug", "loglevel": null})", ::ondrix::core::common::log::Warning},
      {R"({"loglevel": "info", "whatever": [1, {"x": null}]})", ::ondrix::core::common::log::Info},
  };
  for (const auto& c : cases) {
    auto config = Decode(std::string(R"({"log": )") + c.log + "}");
    ASSERT_TRUE(config) << c.log;
    EXPECT_EQ(App<logpb::Config>(*config)->error_log_level(), c.level) << c.log;
  }
}

// Two keys that differ only in case limit the usual loose matching: a key spelled exactly like a
// known one goes to that one, and other spellings go to the key that accepts them.
TEST(KeyRules, ExactSpellingWinsOverCaseInsensitiveMatch) {
  // "path" and "Path" are two keys of the WebSocket settings; "PATH" belongs to "path".
  auto c = Decode(R"({"outbounds": [{"protocol": "freedom", "streamSettings": {"network": "ws",
                      "wsSettings": {"Path": "/old", "PATH": "/new"}}}]})");
  ASSERT_TRUE(c) << c.error().text();
  auto sender = GetInstanceAs<proxyman::SenderConfig>(c->outbound(0).sender_settings());
  const auto& ts = sender->stream_settings().transport_settings(0);
  // The document writes the short name "ws", while the config holds the canonical "websocket".
  // Code that looks a transport up in the config has to use the long name.
  EXPECT_EQ(ts.protocol_name(), "websocket");
  auto ws = GetInstanceAs<::ondrix::core::transport::internet::websocket::Config>(ts.settings());
  // With both keys filled, the value of "path" is the one used. The next document has "Path" alone
  // and shows that its value is taken when "path" is absent.
  EXPECT_EQ(ws->path(), "/new");
  auto old = Decode(R"({"outbounds": [{"protocol": "freedom", "streamSettings": {"network": "ws",
                        "wsSettings": {"Path": "/old"}}}]})");
  auto s2 = GetInstanceAs<proxyman::SenderConfig>(old->outbound(0).sender_settings());
  auto ws2 = GetInstanceAs<::ondrix::core::transport::internet::websocket::Config>(
      s2->stream_settings().transport_settings(0).settings());
  EXPECT_EQ(ws2->path(), "/old");
}

TEST(KeyRules, WrongTypesAreDecodingErrors) {
  const char* cases[] = {
      R"({"port": "80"})",
      R"({"port": -1})",
      R"({"port": 1.5})",
      R"({"port": 70000})",
      R"({"port": 1e2})",
      R"({"log": []})",
      R"({"log": {"access": 1}})",
      R"({"outbounds": {}})",
      R"({"policy": {"levels": {"0": {"handshake": -4}}}})",
      R"({"policy": {"levels": {"zero": {}}}})",
      R"({"policy": {"system": {"statsInboundUplink": "yes"}}})",
      R"({"routing": {"balancers": [{"tag": "b", "selector": ["a"], "interval": "60"}]}})",
  };
  for (const char* doc : cases)
    EXPECT_THAT(ErrorOf(doc), HasSubstr("failed to read config file at line 1 char")) << doc;
}

// ---- log ----

TEST(Log, DefaultsAndLevels) {
  struct Case {
    const char* doc;
    logpb::LogType error_type;
    ::ondrix::core::common::log::Severity level;
    logpb::LogType access_type;
    const char* access_path;
  };
  using enum logpb::LogType;
  namespace sev = ::ondrix::core::common::log;
  // An absent section and an empty one differ: without "log" the access log is None, with an empty
  // object it is Console. An unknown level falls back to Warning without an error. Level "none"
  // turns off both logs, whereas "none" as the access path turns off the access log and leaves the
  // error log to its own setting.
  const Case cases[] = {
      {"{}", Console, sev::Warning, None, ""},
      {R"({"log": {}})", Console, sev::Warning, Console, ""},
      {R"({"log": {"loglevel": "Debug"}})", Console, sev::Debug, Console, ""},
      {R"({"log": {"loglevel": "warning"}})", Console, sev::Warning, Console, ""},
      {R"({"log": {"loglevel": "bogus"}})", Console, sev::Warning, Console, ""},
      {R"({"log": {"loglevel": "none"}})", None, sev::Warning, None, ""},
      {R"({"log": {"access": "none", "error": "/tmp/e.log"}})", File, sev::Warning, None, ""},
      {R"({"log": {"access": "/tmp/a.log"}})", Console, sev::Warning, File, "/tmp/a.log"},
  };
  for (const auto& c : cases) {
    auto config = Decode(c.doc);
    ASSERT_TRUE(config) << c.doc;
    // The first row has no log section and still needs a log config here, so the loader must add
    // one with defaults for every document in the table.
    auto log = App<logpb::Config>(*config);
    EXPECT_EQ(log->error_log_type(), c.error_type) << c.doc;
    EXPECT_EQ(log->error_log_level(), c.level) << c.doc;
    EXPECT_EQ(log->access_log_type(), c.access_type) << c.doc;
    EXPECT_EQ(log->access_log_path(), c.access_path) << c.doc;
  }
}

// ---- routing ----

TEST(Routing, DomainStrategyNames) {
  // The names are those of the document, not of the enum. "AlwaysIP" selects UseIp, while "UseIp"
  // is not a known name and falls back to AsIs, as the last row does, without an error.
  const std::pair<const char*, router::Config::DomainStrategy> cases[] = {
      {"AsIs", router::Config::AsIs},
      {"IPIfNonMatch", router::Config::IpIfNonMatch},
      {"IPOnDemand", router::Config::IpOnDemand},
      {"AlwaysIP", router::Config::UseIp},
      {"UseIp", router::Config::AsIs},
      {"", router::Config::AsIs},
  };
  for (const auto& [name, want] : cases) {
    EXPECT_EQ(RouterOf(std::string(R"({"routing": {"domainStrategy": ")") + name + "\"}}").domain_strategy(), want)
        << name;
  }
  // The settings object is the second place, used when the top level has none.
  EXPECT_EQ(RouterOf(R"({"routing": {"settings": {"domainStrategy": "IPOnDemand"}}})").domain_strategy(),
            router::Config::IpOnDemand);
  // An explicit "AsIs" at the top counts as given, although it equals the default. Testing the
  // converted value instead of the key's presence would wrongly let the settings object win here.
  EXPECT_EQ(RouterOf(R"({"routing": {"domainStrategy": "AsIs", "settings": {"domainStrategy": "IPOnDemand"}}})")
                .domain_strategy(),
            router::Config::AsIs);
}

// Country codes and address ranges take different paths. A code stays a name in custom_geoip,
// raised to upper case and not looked up in the asset files; a range is converted to bytes and a
// prefix in geoip.
TEST(Routing, IPListsAndTheirSplit) {
  auto one = RouterOf(RuleDoc(R"("ip": ["geoip:cn"])"));
  ASSERT_EQ(one.rule_size(), 1);
  EXPECT_EQ(one.rule(0).custom_geoip_size(), 1);
  EXPECT_EQ(one.rule(0).custom_geoip(0), "CN");
  EXPECT_EQ(one.rule(0).geoip_size(), 0);

  auto two = RouterOf(RuleDoc(R"("ip": ["geoip:cn", "10.0.0.0/8"], "port": 443)"));
  ASSERT_EQ(two.rule_size(), 2);
  EXPECT_EQ(two.rule(0).geoip_size(), 1);
  EXPECT_EQ(two.rule(0).custom_geoip_size(), 0);
  EXPECT_EQ(two.rule(0).geoip(0).cidr(0).prefix(), 8u);
  EXPECT_EQ(two.rule(1).geoip_size(), 0);
  EXPECT_EQ(two.rule(1).custom_geoip(0), "CN");
  for (const auto& r : two.rule()) {
    EXPECT_EQ(r.tag(), "out");
    EXPECT_EQ(r.port_list().range(0).from(), 443u);
  }

  // The private code is the exception among codes: it matches in any case, prefix included, and
  // expands in place to a built-in list of 15 ranges, the last at index 14. The list carries no
  // country code and needs no asset file.
  auto priv = RouterOf(RuleDoc(R"("ip": ["GEOIP:PRIVATE"])"));
  ASSERT_EQ(priv.rule(0).geoip_size(), 1);
  EXPECT_EQ(priv.rule(0).geoip(0).cidr_size(), 15);
  EXPECT_EQ(priv.rule(0).geoip(0).country_code(), "");
  EXPECT_EQ(priv.rule(0).geoip(0).cidr(14).ip().size(), 16u);  // fe80::/10
  EXPECT_EQ(priv.rule(0).geoip(0).cidr(14).prefix(), 10u);

  // For other codes the prefix must be in lower case. "GEOIP:cn" is not seen as a code, falls
  // through to the address parser and fails there as an invalid IP.
  EXPECT_THAT(ErrorOf(RuleDoc(R"("ip": ["GEOIP:cn"])")),
              HasSubstr("invalid field rule > ondrix/infra/conf: invalid IP: GEOIP:cn"));
}

// Four entries give two lists. The external one stands alone under a name made of its file and
// code, both in upper case, and takes its /16 from the asset file. The three literal addresses
// share the second list in the order written.
TEST(Routing, IPEntries) {
  auto r = RouterOf(RuleDoc(R"("ip": ["ext:ips.dat:test", "1.2.3.4", "[::1]/64", "::ffff:1.2.3.4/24"])"));
  ASSERT_EQ(r.rule(0).geoip_size(), 2);
  EXPECT_EQ(r.rule(0).geoip(0).country_code(), "IPS.DAT_TEST");
  EXPECT_EQ(r.rule(0).geoip(0).cidr(0).prefix(), 16u);
  const auto& plain = r.rule(0).geoip(1);
  EXPECT_EQ(plain.cidr(0).ip(), std::string("\x01\x02\x03\x04", 4));
  // An address without a mask covers just itself, so an IPv4 one gets 32 bits. The IPv6 entry
  // after it shows that brackets around the address are accepted and that its own mask of 64 is
  // kept.
  EXPECT_EQ(plain.cidr(0).prefix(), 32u);
  EXPECT_EQ(plain.cidr(1).ip().size(), 16u);
  EXPECT_EQ(plain.cidr(1).prefix(), 64u);
  EXPECT_EQ(plain.cidr(2).ip().size(), 4u);  // the mapped address is IPv4

  struct Case {
    const char* ip;
    const char* error;
  };
  // The mask limit follows the address family: 33 and 129 are the first values past the 32 bits of
  // IPv4 and the 128 of IPv6. An external entry needs both a file and a code, so "ext:ips.dat"
  // fails before a file is opened. Errors read from the outer step to the inner cause, joined by
  // ">".
  const Case cases[] = {
      {"1.2.3.4/33", "invalid IP: 1.2.3.4/33 > ondrix/infra/conf: invalid network mask for router: 33"},
      {"::1/129", "invalid network mask for router: 129"},
      {"1.2.3.4/x", "invalid network mask for router: x > strconv"},
      {"example.com", "unsupported address for router: example.com"},
      {"ext:ips.dat", "invalid external resource: ext:ips.dat"},
      {"ext:ips.dat:nope", "failed to load IPs: nope from ips.dat > ondrix/infra/conf: country not found: NOPE"},
      {"ext:missing.dat:x",
       "failed to load IPs: x from missing.dat > ondrix/infra/conf: failed to open file: missing.dat"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(ErrorOf(RuleDoc(std::string(R"("ip": [")") + c.ip + "\"]")), HasSubstr(c.error)) << c.ip;
  }
}

TEST(Routing, SourceKeepsRangesOnly) {
  auto only_codes = RouterOf(RuleDoc(R"("source": ["geoip:cn"], "network": "tcp")"));
  EXPECT_EQ(only_codes.rule(0).source_geoip_size(), 0);
  EXPECT_EQ(only_codes.rule(0).custom_geoip_size(), 0);
  auto ranges = RouterOf(RuleDoc(R"("source": "geoip:cn,192.168.0.0/16")"));
  ASSERT_EQ(ranges.rule(0).source_geoip_size(), 1);
  EXPECT_EQ(ranges.rule(0).source_geoip(0).cidr(0).prefix(), 16u);
}

TEST(Routing, PortLists) {
  struct Case {
    const char* port;
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
  };
  // A single port becomes a range with equal ends. Blanks around an item are trimmed and empty
  // items skipped, so " 80 , ,22" gives two ranges. The values are pasted in as written: 53 and 0
  // are JSON numbers, the others strings, and 0 as a number gives no range.
  const Case cases[] = {
      {R"("80,443,1000-2000")", {{80, 80}, {443, 443}, {1000, 2000}}},
      {R"(" 80 , ,22")", {{80, 80}, {22, 22}}},
      {"53", {{53, 53}}},
      {"0", {}},
      {R"("")", {}},
  };
  for (const auto& c : cases) {
    auto r = RouterOf(RuleDoc(std::string(R"("port": )") + c.port));
    // A list without ranges must still be present in the rule. That keeps a port key that names no
    // port apart from a rule that has no port key at all.
    ASSERT_TRUE(r.rule(0).has_port_list()) << c.port;
    ASSERT_EQ(r.rule(0).port_list().range_size(), static_cast<int>(c.ranges.size())) << c.port;
    for (size_t i = 0; i < c.ranges.size(); ++i) {
      EXPECT_EQ(r.rule(0).port_list().range(i).from(), c.ranges[i].first) << c.port;
      EXPECT_EQ(r.rule(0).port_list().range(i).to(), c.ranges[i].second) << c.port;
    }
  }
  // Strings and bare numbers pass the same limit of 65535 and report it in the same words. For a
  // reversed range the outer message repeats the input and the inner one shows the two parsed
  // ends.
  const std::pair<const char*, const char*> errors[] = {
      {R"("70000")", "invalid port: 70000"},
      {R"("8x")", "invalid port: 8x"},
      {R"("2000-1000")", "invalid port range: 2000-1000 > ondrix/infra/conf: invalid port range 2000 -> 1000"},
      {R"("1-x")", "invalid port range: 1-x"},
      {"70000", "invalid port: 70000"},
      {"true", "invalid port: true"},
  };
  for (const auto& [port, error] : errors) {
    EXPECT_THAT(ErrorOf(RuleDoc(std::string(R"("port": )") + port)), HasSubstr(error)) << port;
  }
}

TEST(Routing, NetworkLists) {
  auto both = RouterOf(RuleDoc(R"("network": "tcp,udp")"));
  EXPECT_THAT(both.rule(0).networks(), ::testing::ElementsAre(netpb::TCP, netpb::UDP));
  // Unlike port lists, network lists keep the blank after the comma. The item is then " udp",
  // which matches no network name and is stored as Unknown instead of being refused.
  auto blank = RouterOf(RuleDoc(R"("network": "tcp, udp")"));
  EXPECT_THAT(blank.rule(0).networks(), ::testing::ElementsAre(netpb::TCP, netpb::Unknown));
  // The name matches in upper case as well, and the array form gives the same kind of list as the
  // comma-separated string.
  auto list = RouterOf(RuleDoc(R"("network": ["UDP"])"));
  EXPECT_THAT(list.rule(0).networks(), ::testing::ElementsAre(netpb::UDP));
}

TEST(Routing, FieldRuleKeys) {
  auto r = RouterOf(R"({"routing": {"rules": [{"balancerTag": "b", "user": "a@x,b@x", "inboundTag": ["corvane"],
      "protocol": ["http", "tls"], "app": ["curl", "wget*"], "attrs": "attrs[':method'] == 'GET'",
      "domain": ["geosite:cn", "geosite:cn@ads", "ext:geosite.dat:us", "regexp:^a", "domain:d.test",
                 "full:f.test", "keyword:k", "plain"]}],
      "settings": {"rules": [{"type": "chinaip", "outboundTag": "cn"}, {"type": "chinasites", "outboundTag": "cn"}]}}})");
  // Rules come from two places and are joined in a fixed order: the one at the top level first,
  // then the two of the settings object.
  ASSERT_EQ(r.rule_size(), 3);
  const auto& f = r.rule(0);
  EXPECT_EQ(f.balancing_tag(), "b");
  EXPECT_THAT(f.user_email(), ::testing::ElementsAre("a@x", "b@x"));
  EXPECT_THAT(f.inbound_tag(), ::testing::ElementsAre("corvane"));
  EXPECT_THAT(f.protocol(), ::testing::ElementsAre("http", "tls"));
  EXPECT_THAT(f.application(), ::testing::ElementsAre("curl", "wget*"));
  EXPECT_EQ(f.attributes(), "attrs[':method'] == 'GET'");
  // Eight entries give nine domains. "geosite:cn" expands to two, "geosite:cn@ads" to the one with
  // that attribute and the external entry to one; the other five stand for themselves, so 2 + 1 +
  // 1 + 5 = 9.
  ASSERT_EQ(f.domain_size(), 9);
  EXPECT_EQ(f.domain(0).value(), "cn-site.test");
  EXPECT_EQ(f.domain(1).value(), "ads.cn-site.test");
  EXPECT_EQ(f.domain(2).value(), "ads.cn-site.test");  // only the domain with attribute "ads"
  EXPECT_EQ(f.domain(3).value(), "us");
  // The five literal entries start at index 4, after the expanded ones. A keyword entry and an
  // entry without a prefix end up with the same type, Plain.
  const std::pair<router::Domain::Type, const char*> tail[] = {
      {router::Domain::Regex, "^a"}, {router::Domain::Domain_, "d.test"}, {router::Domain::Full, "f.test"},
      {router::Domain::Plain, "k"},  {router::Domain::Plain, "plain"},
  };
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(f.domain(4 + i).type(), tail[i].first);
    EXPECT_EQ(f.domain(4 + i).value(), tail[i].second);
  }
  EXPECT_EQ(r.rule(1).tag(), "cn");
  // The two shorthand rule types reach their target differently: "chinaip" stores the code CN as a
  // name, while "chinasites" loads the domains of that code from the asset file, here two.
  EXPECT_THAT(r.rule(1).custom_geoip(), ::testing::ElementsAre("CN"));
  EXPECT_EQ(r.rule(2).tag(), "cn");
  EXPECT_EQ(r.rule(2).domain_size(), 2);
}

TEST(Routing, RuleErrors) {
  struct Case {
    const char* rule;
    const char* error;
  };
  // A rule without a type is read as a field rule, which is why the first error already says so.
  // Type names are case-sensitive: "Field" is unknown. The "ext:broken.dat" row opens its file but
  // cannot parse it, so the cause comes from the protobuf step instead of the open step.
  const Case cases[] = {
      {R"({"domain": ["x"]})",
       "invalid field rule > ondrix/infra/conf: neither outboundTag nor balancerTag is specified in routing rule"},
      {R"({"type": 5})", "invalid router rule > json: cannot unmarshal number 5"},
      {R"("text")", "invalid router rule > json: cannot unmarshal string"},
      {R"({"type": "Field", "outboundTag": "o"})", "unknown router rule type: Field"},
      {R"({"outboundTag": "o", "domain": ["geosite:xx"]})",
       "failed to parse domain rule: geosite:xx > ondrix/infra/conf: failed to load geosite: XX > ondrix/infra/conf: "
       "country not found: XX"},
      {R"({"outboundTag": "o", "domain": ["geosite:"]})", "failed to load geosite:  > ondrix/infra/conf: empty site"},
      {R"({"outboundTag": "o", "domain": ["ext:a:b:c"]})", "invalid external resource: ext:a:b:c"},
      {R"({"outboundTag": "o", "domain": ["ext:none.dat:x"]})",
       "failed to load external sites: x from none.dat > ondrix/infra/conf: failed to open file: none.dat"},
      {R"({"outboundTag": "o", "domain": ["ext:broken.dat:x"]})",
       "failed to load external sites: x from broken.dat > proto"},
      {R"({"outboundTag": "o", "domain": {"a": 1}})", "unknown format of a string list: {\"a\":1}"},
      {R"({"outboundTag": "o", "domain": [1]})", "unknown format of a string list: [1]"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(ErrorOf(std::string(R"({"routing": {"rules": [)") + c.rule + "]}}"), HasSubstr(c.error)) << c.rule;
  }
  // With no files at hand the shorthand rule has nothing to load and must fail rather than yield a
  // rule without domains. The object is a local that outlives the call, as its reader requires.
  Assets empty;
  auto r = DecodeJSONConfig(R"({"routing": {"rules": [{"type": "chinasites", "outboundTag": "o"}]}})", empty.Reader());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("invalid chinasites rule > ondrix/infra/conf: failed to load geosite:cn. >"));
  auto bad_tag = Decode(R"({"routing": {"rules": [{"type": "chinasites", "outboundTag": 1}]}})");
  ASSERT_FALSE(bad_tag);
  EXPECT_THAT(bad_tag.error().text(), HasSubstr("invalid router rule > json"));
  // The text does not show how serious an error is, so the severity that results for the wrapped
  // error is checked on its own.
  EXPECT_EQ(common::errors::EffectiveSeverity(bad_tag.error()), corvane::Severity::Error);
}

// The first balancer leaves out the optional numbers and shows their defaults; the second sets
// them and shows that given values replace the defaults. The selector may be a list or a single
// string.
TEST(Routing, Balancers) {
  auto r = RouterOf(R"({"routing": {"balancers": [
      {"tag": "a", "selector": ["p1", "p2"], "strategy": "Latency"},
      {"tag": "b", "selector": "p", "strategy": "latency", "totalMeasures": 0, "interval": 60, "delay": 2,
       "timeout": 9, "tolerance": 50, "probeTarget": "tcp:probe.test:80", "probeContent": "GET"}]}})");
  ASSERT_EQ(r.balancing_rule_size(), 2);
  const auto& a = r.balancing_rule(0);
  // The strategy name is case-sensitive: "Latency" is not recognised and falls back to Random
  // without an error, while "latency" below selects the latency strategy.
  EXPECT_EQ(a.balancing_strategy(), router::BalancingRule::Random);
  EXPECT_THAT(a.outbound_selector(), ::testing::ElementsAre("p1", "p2"));
  EXPECT_EQ(a.total_measures(), 3u);
  EXPECT_EQ(a.interval(), 120u);
  EXPECT_EQ(a.delay(), 1u);
  EXPECT_EQ(a.timeout(), 5u);
  EXPECT_EQ(a.tolerance(), 300u);
  // Of the default probe target, the scheme at the front and the port at the end are fixed here;
  // the host between them is left open.
  EXPECT_THAT(a.probe_target(), ::testing::StartsWith("tls:"));
  EXPECT_THAT(a.probe_target(), ::testing::EndsWith(":443"));
  EXPECT_EQ(a.probe_content(), "HEAD / HTTP/1.1\r\n\r\n");
  // The request line has 15 characters and the two line ends have 4, which makes 19. The blank
  // line after the request line is part of the content and must not be trimmed.
  EXPECT_EQ(a.probe_content().size(), 19u);
  const auto& b = r.balancing_rule(1);
  EXPECT_EQ(b.balancing_strategy(), router::BalancingRule::Latency);
  // The document gives 0 measures here, and zero is treated like an absent key, so the default of
  // 3 applies.
  EXPECT_EQ(b.total_measures(), 3u);
  EXPECT_EQ(b.interval(), 60u);
  EXPECT_EQ(b.delay(), 2u);
  EXPECT_EQ(b.timeout(), 9u);
  EXPECT_EQ(b.tolerance(), 50u);
  EXPECT_EQ(b.probe_target(), "tcp:probe.test:80");
  EXPECT_EQ(b.probe_content(), "GET");

  EXPECT_THAT(ErrorOf(R"({"routing": {"balancers": [{"selector": ["a"]}]}})"), HasSubstr("empty balancer tag"));
  EXPECT_THAT(ErrorOf(R"({"routing": {"balancers": [{"tag": "a", "selector": []}]}})"),
              HasSubstr("empty selector list"));
}

// ---- dns ----

TEST(DNS, ServersHostsAndClientIP) {
  // Name servers come in two forms, a plain address or an object with its own port and domains.
  // The hosts below name "b.test" twice and are written out of order, to show how repeats and
  // ordering are resolved.
  auto c = Decode(R"({"dns": {"tag": "dns-in", "clientIp": "1.2.3.4",
      "servers": ["8.8.8.8", {"address": "1.1.1.1", "domains": ["domain:a.test", "geosite:cn"]},
                  {"address": "dns.test", "port": 5353}, "localhost"],
      "hosts": {"full:f.test": "1.1.1.1", "b.test": "::1", "domain:d.test": "alias.test",
                "keyword:kw": "2.2.2.2", "regexp:^r": "3.3.3.3", "geosite:cn": "4.4.4.4", "b.test": "5.5.5.5"}}})");
  ASSERT_TRUE(c) << c.error().text();
  auto dns = App<dnspb::Config>(*c);
  ASSERT_TRUE(dns);
  EXPECT_EQ(dns->tag(), "dns-in");
  // The address is stored as raw bytes in network order, not as text: four bytes for IPv4.
  EXPECT_EQ(dns->client_ip(), std::string("\x01\x02\x03\x04", 4));
  ASSERT_EQ(dns->name_server_size(), 4);
  const auto& first = dns->name_server(0).address();
  EXPECT_EQ(first.network(), netpb::UDP);
  EXPECT_EQ(first.port(), 53u);
  EXPECT_EQ(first.address().ip(), std::string("\x08\x08\x08\x08", 4));
  const auto& second = dns->name_server(1);
  EXPECT_EQ(second.address().port(), 53u);  // an object without a port means the DNS port
  // One domain is written out and two come from "geosite:cn", whose entries are appended in file
  // order. That is why index 2 is the fully matched "ads" domain.
  ASSERT_EQ(second.prioritized_domain_size(), 3);
  EXPECT_EQ(second.prioritized_domain(0).type(), dnspb::Subdomain);
  EXPECT_EQ(second.prioritized_domain(0).domain(), "a.test");
  EXPECT_EQ(second.prioritized_domain(2).type(), dnspb::Full);
  EXPECT_EQ(dns->name_server(2).address().port(), 5353u);
  EXPECT_EQ(dns->name_server(2).address().address().domain(), "dns.test");
  // The name "localhost" gets no special form at this stage: it passes through as a domain address
  // like other host names.
  EXPECT_EQ(dns->name_server(3).address().address().domain(), "localhost");

  // Ascending byte order of the keys; the repeated key counts once, with its last value.
  const std::tuple<dnspb::DomainMatchingType, const char*, const char*> hosts[] = {
      {dnspb::Full, "b.test", "\x05\x05\x05\x05"},
      {dnspb::Subdomain, "d.test", nullptr},
      {dnspb::Full, "f.test", "\x01\x01\x01\x01"},
      {dnspb::Subdomain, "cn-site.test", "\x04\x04\x04\x04"},
      {dnspb::Full, "ads.cn-site.test", "\x04\x04\x04\x04"},
      {dnspb::Keyword, "kw", "\x02\x02\x02\x02"},
      {dnspb::Regex, "^r", "\x03\x03\x03\x03"},
  };
  // The seven keys hold six distinct ones, and "geosite:cn" expands to two domains, which makes
  // seven mappings again. The order comes from the whole key with its prefix, so "b.test" sorts
  // before "domain:d.test". A host key without a prefix means a full match here, whereas in
  // routing it means Plain.
  ASSERT_EQ(dns->static_hosts_size(), 7);
  for (size_t i = 0; i < 7; ++i) {
    const auto& [type, domain, ip] = hosts[i];
    const auto& m = dns->static_hosts(i);
    EXPECT_EQ(m.type(), type) << i;
    EXPECT_EQ(m.domain(), domain) << i;
    // A row without an IP stands for the alias: a host whose value is a domain name fills
    // proxied_domain and not the address list.
    if (ip) {
      ASSERT_EQ(m.ip_size(), 1) << i;
      EXPECT_EQ(m.ip(0), std::string(ip, 4)) << i;
    } else {
      EXPECT_EQ(m.proxied_domain(), "alias.test");
    }
  }
}

TEST(DNS, Errors) {
  struct Case {
    const char* dns;
    const char* error;
  };
  // A client IP has to be a literal address: a host name gets past the address parser but is then
  // refused, while a number fails in the parser itself. A name server given as an object needs an
  // address even when it has a port, and a bare number is neither of the two accepted forms.
  const Case cases[] = {
      {R"({"clientIp": "host.test"})", "failed to parse DNS config > ondrix/infra/conf: not an IP address:host.test"},
      {R"({"clientIp": 5})", "invalid address: 5"},
      {R"({"servers": [{"port": 53}]})",
       "failed to build name server > ondrix/infra/conf: NameServer address is not specified."},
      {R"({"servers": [53]})", "failed to parse name server: 53"},
      {R"({"servers": [{"address": "a.test", "domains": ["geosite:zz"]}]})", "invalid domain rule: geosite:zz"},
      {R"({"hosts": {"geosite:zz": "1.1.1.1"}})", "invalid geosite settings: geosite:zz"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(ErrorOf(std::string(R"({"dns": )") + c.dns + "}"), HasSubstr(c.error)) << c.dns;
  }
}

// ---- policy ----

TEST(Policy, LevelsAndSystem) {
  auto c = Decode(R"({"policy": {"levels": {"0": {"handshake": 2, "connIdle": 60, "bufferSize": 4},
      "1": {"uplinkOnly": 0, "downlinkOnly": 5, "statsUserUplink": true, "bufferSize": -5}, "7": {}},
      "system": {"statsInboundDownlink": true}}})");
  ASSERT_TRUE(c) << c.error().text();
  auto p = App<policypb::Config>(*c);
  ASSERT_EQ(p->level_size(), 3);
  const auto& l0 = p->level().at(0);
  EXPECT_EQ(l0.timeout().handshake().value(), 2u);
  EXPECT_EQ(l0.timeout().connection_idle().value(), 60u);
  // A timeout that the document leaves out stays unset instead of becoming zero. Level 1 below
  // sets the same field to 0 explicitly, and there it must be present, so a reader of the config
  // can tell the two apart.
  EXPECT_FALSE(l0.timeout().has_uplink_only());
  // The document counts in KiB and the config in bytes: 4 * 1024 = 4096.
  EXPECT_EQ(l0.buffer().connection(), 4096);
  const auto& l1 = p->level().at(1);
  EXPECT_TRUE(l1.timeout().has_uplink_only());
  EXPECT_EQ(l1.timeout().uplink_only().value(), 0u);
  EXPECT_EQ(l1.timeout().downlink_only().value(), 5u);
  EXPECT_TRUE(l1.stats().user_uplink());
  // A negative size is not scaled: -5 becomes -1 and not -5120, so later code has one negative
  // value to test for.
  EXPECT_EQ(l1.buffer().connection(), -1);
  // An empty object still creates its level, but without a buffer entry, so a missing size stays
  // distinct from a size of zero.
  EXPECT_FALSE(p->level().at(7).has_buffer());
  EXPECT_TRUE(p->system().stats().inbound_downlink());
  EXPECT_FALSE(p->system().stats().inbound_uplink());

  // 2^21 KiB is 2 GiB, one byte more than the field holds.
  EXPECT_THAT(ErrorOf(R"({"policy": {"levels": {"0": {"bufferSize": 2097152}}}})"),
              HasSubstr("bufferSize 2097152 KiB is more bytes than int32 holds"));
  // The largest size that is accepted: 2097151 KiB is 2147482624 bytes, 1023 below the int32 limit
  // of 2147483647. One KiB more is the case refused above. The product in the expectation also
  // fits in an int.
  auto max = Decode(R"({"policy": {"levels": {"0": {"bufferSize": 2097151}}}})");
  ASSERT_TRUE(max);
  EXPECT_EQ(App<policypb::Config>(*max)->level().at(0).buffer().connection(), 2097151 * 1024);
}

// ---- handlers ----

TEST(Handlers, OrderPortAndFraming) {
  auto c = Decode(R"({"port": 1080,
      "inbound": {"protocol": "socks", "tag": "first", "listen": "127.0.0.1",
                  "sniffing": {"enabled": true, "destOverride": ["http", "HTTPS"]}, "domainOverride": ["tls"]},
      "inboundDetour": [{"protocol": "http", "port": "8000-8010", "tag": "second",
                         "allocate": {"strategy": "random", "concurrency": 3, "refresh": 5}}],
      "inbounds": [{"protocol": "dokodemo-door", "port": 53, "tag": "third", "settings": {"address": "1.1.1.1", "network": "udp"}}],
      "outbound": {"protocol": "freedom", "tag": "direct"},
      "outboundDetour": [{"protocol": "blackhole", "tag": "block"}],
      "outbounds": [{"protocol": "socks", "tag": "proxy", "sendThrough": "10.0.0.1", "proxySettings": {"tag": "direct"},
                     "mux": {"enabled": true}}]})");
  ASSERT_TRUE(c) << c.error().text();
  // Handlers are joined in a fixed order whatever key they stand under: the single "inbound", then
  // "inboundDetour", then "inbounds". The outbounds further down follow the same order.
  ASSERT_EQ(c->inbound_size(), 3);
  EXPECT_EQ(c->inbound(0).tag(), "first");
  EXPECT_EQ(c->inbound(1).tag(), "second");
  EXPECT_EQ(c->inbound(2).tag(), "third");
  auto r0 = GetInstanceAs<proxyman::ReceiverConfig>(c->inbound(0).receiver_settings());
  // The first inbound names no port and takes the document's top-level 1080, which becomes a range
  // with equal ends. The two other inbounds bring ports of their own.
  EXPECT_EQ(r0->port_range().from(), 1080u);
  EXPECT_EQ(r0->port_range().to(), 1080u);
  EXPECT_EQ(r0->listen().ip(), std::string("\x7f\x00\x00\x01", 4));
  EXPECT_TRUE(r0->sniffing_settings().enabled());
  // "HTTPS" is matched without regard to case and stored as "tls". The handler's separate
  // "domainOverride" also names tls, yet no second entry appears in the list.
  EXPECT_THAT(r0->sniffing_settings().destination_override(), ::testing::ElementsAre("http", "tls"));
  auto r1 = GetInstanceAs<proxyman::ReceiverConfig>(c->inbound(1).receiver_settings());
  EXPECT_EQ(r1->port_range().from(), 8000u);
  EXPECT_EQ(r1->port_range().to(), 8010u);
  EXPECT_EQ(r1->allocation_strategy().type(), proxyman::AllocationStrategy::Random);
  EXPECT_EQ(r1->allocation_strategy().concurrency().value(), 3u);

  ASSERT_EQ(c->outbound_size(), 3);
  EXPECT_EQ(c->outbound(0).tag(), "direct");
  // The settings are wrapped in a typed message, and its type name is what tells the protocols
  // apart from here on; the document's protocol name is not stored beside it.
  EXPECT_EQ(c->outbound(0).proxy_settings().type(), "ondrix.core.proxy.freedom.Config");
  EXPECT_EQ(c->outbound(1).proxy_settings().type(), "ondrix.core.proxy.blackhole.Config");
  auto s2 = GetInstanceAs<proxyman::SenderConfig>(c->outbound(2).sender_settings());
  EXPECT_EQ(s2->via().ip(), std::string("\x0a\x00\x00\x01", 4));
  EXPECT_EQ(s2->proxy_settings().tag(), "direct");
  EXPECT_TRUE(s2->multiplex_settings().enabled());
  // The document enables multiplexing without a concurrency, so 8 is the default that the loader
  // fills in.
  EXPECT_EQ(s2->multiplex_settings().concurrency(), 8u);
  // Neither this handler nor the document has transport settings, so the field stays unset. The
  // next test has a transport section, and there even a handler without stream settings gets them.
  EXPECT_FALSE(s2->has_stream_settings());
}

TEST(Handlers, TransportSectionFillsStreamSettings) {
  auto c = Decode(R"({"transport": {"tcpSettings": {"header": {"type": "none"}}, "kcpSettings": {"mtu": 1350},
                                    "quicSettings": {"key": "k"}},
      "outbounds": [{"protocol": "freedom"},
                    {"protocol": "freedom", "streamSettings": {"network": "mkcp", "kcpSettings": {"tti": 20},
                                                               "sockopt": {"mark": 7, "tcpFastOpen": true, "tos": 184}}}]})");
  ASSERT_TRUE(c) << c.error().text();
  auto s0 = GetInstanceAs<proxyman::SenderConfig>(c->outbound(0).sender_settings());
  // This handler has no stream settings of its own; they exist because the document's transport
  // section supplies them. The network is not named either, which leaves the default "tcp".
  ASSERT_TRUE(s0->has_stream_settings());
  EXPECT_EQ(s0->stream_settings().protocol_name(), "tcp");
  ASSERT_EQ(s0->stream_settings().transport_settings_size(), 2);  // tcp and mkcp; QUIC is not filled
  EXPECT_EQ(s0->stream_settings().transport_settings(0).protocol_name(), "tcp");
  EXPECT_EQ(s0->stream_settings().transport_settings(1).protocol_name(), "mkcp");
  auto s1 = GetInstanceAs<proxyman::SenderConfig>(c->outbound(1).sender_settings());
  // The handler's own network choice holds even though the transport section also brings TCP
  // settings: the section fills gaps and does not override.
  EXPECT_EQ(s1->stream_settings().protocol_name(), "mkcp");
  const auto& sock = s1->stream_settings().socket_settings();
  EXPECT_EQ(sock.mark(), 7);
  // The config has an enum where the document has a boolean: true becomes Enable.
  EXPECT_EQ(sock.tfo(), ::ondrix::core::transport::internet::SocketConfig::Enable);
  EXPECT_EQ(sock.tos(), 184);
}

TEST(Handlers, Errors) {
  struct Case {
    const char* doc;
    const char* error;
  };
  // Ports 1 to 3 are three, and a concurrency of 3 is refused for them; the earlier test passes
  // with 3 out of 11. The two override lists word their errors differently, "unknown protocol" and
  // "Unknown protocol", and the match is case-sensitive. "TLS" in capitals is accepted as a
  // security name, since that row fails later, at the certificate usage.
  const Case cases[] = {
      {R"({"inbounds": [{"protocol": "socks"}]})", "port range not specified in InboundDetour."},
      {R"({"inbounds": [{"protocol": "socks", "port": 70000}]})", "invalid port range: 70000"},
      {R"({"inbounds": [{"protocol": "socks", "port": "9-8"}]})", "invalid port range 9 -> 8"},
      {R"({"inbounds": [{"protocol": "socks", "port": "x"}]})", "invalid port range: x"},
      {R"({"inbounds": [{"protocol": "socks", "port": true}]})", "invalid port range: true"},
      {R"({"inbounds": [{"protocol": "socks", "port": 1, "listen": "host.test"}]})",
       "unable to listen on domain address: host.test"},
      {R"({"inbounds": [{"protocol": "socks", "port": "1-3", "allocate": {"strategy": "random", "concurrency": 3}}]})",
       "not enough ports. concurrency = 3 ports: 1 - 3"},
      {R"({"inbounds": [{"protocol": "socks", "port": 1, "allocate": {"strategy": "sometimes"}}]})",
       "unknown allocation strategy: sometimes"},
      {R"({"inbounds": [{"protocol": "socks", "port": 1, "sniffing": {"destOverride": ["quic"]}}]})",
       "failed to build sniffing config > ondrix/infra/conf: unknown protocol: quic"},
      {R"({"inbounds": [{"protocol": "socks", "port": 1, "domainOverride": ["ftp"]}]})",
       "failed to parse inbound detour config > ondrix/infra/conf: Unknown protocol: ftp"},
      {R"({"inbounds": [{"protocol": "vless", "port": 1}]})",
       "failed to load inbound detour config. > ondrix/infra/conf: unknown config id: vless"},
      {R"({"outbounds": [{"protocol": "freedom", "sendThrough": "host.test"}]})", "unable to send through: host.test"},
      {R"({"outbounds": [{"protocol": "freedom", "proxySettings": {}}]})",
       "invalid outbound detour proxy settings. > ondrix/infra/conf: Proxy tag is not set."},
      {R"({"outbounds": [{"protocol": "carrier-pigeon"}]})",
       "failed to parse to outbound detour config. > ondrix/infra/conf: unknown config id: carrier-pigeon"},
      {R"({"outbounds": [{"protocol": "freedom", "streamSettings": {"network": "smoke"}}]})",
       "Config: unknown transport protocol: smoke"},
      {R"({"outbounds": [{"protocol": "freedom", "streamSettings": {"security": "TLS", "tlsSettings": {"certificates": [{"usage": "x"}]}}}]})",
       "Failed to build TLS config. > ondrix/infra/conf: unknown certificate usage: x"},
      {R"({"outbounds": [{"protocol": "freedom", "streamSettings": {"tcpSettings": {"header": {"type": "smtp"}}}}]})",
       "Failed to build TCP config. > ondrix/infra/conf: unknown config id: smtp"},
      {R"({"outbounds": [{"protocol": "freedom", "streamSettings": {"kcpSettings": {"header": {}}}}]})",
       "Failed to build mKCP config. > ondrix/infra/conf: type not found in JSON context"},
      {R"({"outbounds": [{"protocol": "freedom", "streamSettings": {"quicSettings": {"security": "rot13"}}}]})",
       "failed to build QUIC config"},
      {R"({"outbounds": [{"protocol": "freedom", "streamSettings": {"sockopt": {"mark": "x"}}}]})",
       "cannot unmarshal string into \"mark\" of type int32"},
  };
  for (const auto& c : cases) EXPECT_THAT(ErrorOf(c.doc), HasSubstr(c.error)) << c.doc;
}

// ---- outbound protocols ----

TEST(Freedom, Settings) {
  namespace freedom = ::ondrix::core::proxy::freedom;
  // Case and underscores do not matter, and the "v" before the digit may be left out. A name that
  // is still unknown, such as "useip46", falls back to AS_IS without an error. The protocol name
  // is spelled "Freedom" below to show that its case does not matter either.
  const std::pair<const char*, freedom::Config::DomainStrategy> strategies[] = {
      {"UseIP", freedom::Config::USE_IP},    {"use_ip", freedom::Config::USE_IP},
      {"UseIPv4", freedom::Config::USE_IP4}, {"use_ip_v4", freedom::Config::USE_IP4},
      {"useip6", freedom::Config::USE_IP6},  {"use_ipv6", freedom::Config::USE_IP6},
      {"AsIs", freedom::Config::AS_IS},      {"useip46", freedom::Config::AS_IS},
  };
  for (const auto& [name, want] : strategies) {
    auto c = Decode(std::string(R"({"outbounds": [{"protocol": "Freedom", "settings": {"domainStrategy": ")") + name +
                    "\"}}]}");
    ASSERT_TRUE(c) << name;
    EXPECT_EQ(GetInstanceAs<freedom::Config>(c->outbound(0).proxy_settings())->domain_strategy(), want) << name;
  }
  auto c = Decode(
      R"({"outbounds": [{"protocol": "freedom", "settings": {"timeout": 0, "redirect": "[::1]:8080", "userLevel": 2}},
                                    {"protocol": "freedom", "settings": {"redirect": ":53"}},
                                    {"protocol": "freedom", "settings": {}}]})");
  ASSERT_TRUE(c) << c.error().text();
  auto f0 = GetInstanceAs<freedom::Config>(c->outbound(0).proxy_settings());
  EXPECT_EQ(f0->timeout(), 0u);
  EXPECT_EQ(f0->user_level(), 2u);
  EXPECT_EQ(f0->destination_override().server().port(), 8080u);
  // The brackets around the IPv6 address belong to the host and port notation and must be gone
  // before parsing. Sixteen bytes show that an IPv6 address was stored and not a domain name with
  // brackets.
  EXPECT_EQ(f0->destination_override().server().address().ip().size(), 16u);
  auto f1 = GetInstanceAs<freedom::Config>(c->outbound(1).proxy_settings());
  EXPECT_EQ(f1->destination_override().server().port(), 53u);
  // A redirect of ":53" replaces the port alone. The address must stay unset rather than be empty,
  // so that it can be told apart from a redirect to another host.
  EXPECT_FALSE(f1->destination_override().server().has_address());
  // Without a redirect key there is no override message at all, which differs from an override
  // that has just a port.
  EXPECT_FALSE(GetInstanceAs<freedom::Config>(c->outbound(2).proxy_settings())->has_destination_override());

  EXPECT_THAT(ErrorOf(R"({"outbounds": [{"protocol": "freedom", "settings": {"redirect": "host"}}]})"),
              HasSubstr("invalid redirect address: host: address host: missing port in address"));
  // The port has to be numeric; a service name like "http" is not resolved. The expected text ends
  // after the colon, so the wording of the cause is left open.
  EXPECT_THAT(ErrorOf(R"({"outbounds": [{"protocol": "freedom", "settings": {"redirect": "host:http"}}]})"),
              HasSubstr("invalid redirect port: host:http: "));
}

TEST(Blackhole, Responses) {
  namespace blackhole = ::ondrix::core::proxy::blackhole;
  auto c = Decode(R"({"outbounds": [{"protocol": "blackhole", "settings": {"response": {"type": "HTTP"}}},
                                    {"protocol": "blackhole", "settings": {"response": {"type": "none"}}},
                                    {"protocol": "blackhole"}]})");
  ASSERT_TRUE(c) << c.error().text();
  // The response type matches in upper case too, and the result is a typed message inside the
  // outer typed settings, so the inner type name is compared.
  EXPECT_EQ(GetInstanceAs<blackhole::Config>(c->outbound(0).proxy_settings())->response().type(),
            "ondrix.core.proxy.blackhole.HTTPResponse");
  EXPECT_EQ(GetInstanceAs<blackhole::Config>(c->outbound(1).proxy_settings())->response().type(),
            "ondrix.core.proxy.blackhole.NoneResponse");
  // A missing response stays unset, while an explicit "none" above yields a NoneResponse message.
  // A response object without a type, tried next, is an error and not a default.
  EXPECT_FALSE(GetInstanceAs<blackhole::Config>(c->outbound(2).proxy_settings())->has_response());
  auto e = Decode(R"({"outbounds": [{"protocol": "blackhole", "settings": {"response": {}}}]})");
  ASSERT_FALSE(e);
  EXPECT_THAT(
      e.error().text(),
      HasSubstr(
          "Config: Failed to parse Blackhole response config. > ondrix/infra/conf: type not found in JSON context"));
  EXPECT_EQ(common::errors::EffectiveSeverity(e.error()), corvane::Severity::Error);
}

TEST(Trellin, Outbound) {
  namespace trellin = ::ondrix::core::proxy::trellin;
  namespace protocol = ::ondrix::core::common::protocol;
  auto c = Decode(R"({"outbounds": [{"protocol": "trellin", "settings": {"vnext": [
      {"address": "server.test", "port": 443, "users": [
         {"id": "27848739-7e62-4138-9fd3-098a63964b6b", "alterId": 4, "security": "AES-128-GCM", "email": "a@x", "level": 1},
         {"id": "278487397e6241389fd3098a63964b6b", "security": "chacha20-poly1305"},
         {"id": "27848739-7e62-4138-9fd3-098a63964b6b", "security": "none"},
         {"id": "27848739-7e62-4138-9fd3-098a63964b6b", "security": "legacy"}]}]}}]})");
  ASSERT_TRUE(c) << c.error().text();
  auto t = GetInstanceAs<trellin::outbound::Config>(c->outbound(0).proxy_settings());
  ASSERT_EQ(t->receiver_size(), 1);
  const auto& server = t->receiver(0);
  EXPECT_EQ(server.address().domain(), "server.test");
  EXPECT_EQ(server.port(), 443u);
  ASSERT_EQ(server.user_size(), 4);
  EXPECT_EQ(server.user(0).email(), "a@x");
  EXPECT_EQ(server.user(0).level(), 1u);
  // The rows follow the order of the users above. Security names match without regard to case, and
  // a name that is not known, here "legacy", becomes AUTO instead of failing. The second user's id
  // is written without dashes, which is accepted as well.
  const protocol::SecurityType want[] = {protocol::AES128_GCM, protocol::CHACHA20_POLY1305, protocol::NONE,
                                         protocol::AUTO};
  for (int i = 0; i < 4; ++i) {
    auto account = GetInstanceAs<trellin::Account>(server.user(i).account());
    ASSERT_TRUE(account) << i;
    EXPECT_EQ(account->security_settings().type(), want[i]) << i;
  }
  EXPECT_EQ(GetInstanceAs<trellin::Account>(server.user(0).account())->alter_id(), 4u);
  // The account keeps the id as the text given in the document, dashes included, and not as raw
  // bytes.
  EXPECT_EQ(GetInstanceAs<trellin::Account>(server.user(0).account())->id(), "27848739-7e62-4138-9fd3-098a63964b6b");

  // A receiver needs an address and at least one user, and the list needs at least one receiver. A
  // negative alterId does not fit the field, so it fails while the JSON is decoded, before the
  // user is built.
  const std::pair<const char*, const char*> errors[] = {
      {R"({"vnext": []})", "0 Trellin receiver configured"},
      {R"({"vnext": [{"port": 1, "users": [{"id": "27848739-7e62-4138-9fd3-098a63964b6b"}]}]})",
       "address is not set in Trellin outbound config"},
      {R"({"vnext": [{"address": "s.test", "port": 1}]})", "0 user configured for Trellin outbound"},
      {R"({"vnext": [{"address": "s.test", "port": 1, "users": [{"id": "not-a-uuid"}]}]})",
       "invalid Trellin user > invalid UUID: not-a-uuid"},
      {R"({"vnext": [{"address": "s.test", "port": 1, "users": [{"id": "27848739-7e62-4138-9fd3-098a63964b6b", "alterId": -1}]}]})",
       "invalid Trellin user > json"},
  };
  for (const auto& [settings, error] : errors) {
    EXPECT_THAT(ErrorOf(std::string(R"({"outbounds": [{"protocol": "trellin", "settings": )") + settings + "}]}"),
                HasSubstr(error))
        << settings;
  }
}

TEST(Socks, Outbound) {
  namespace socks = ::ondrix::core::proxy::socks;
  auto c = Decode(R"({"outbounds": [{"protocol": "socks", "settings": {"servers": [
      {"address": "127.0.0.1", "port": 1080, "users": [{"user": "u", "pass": "p", "email": "e@x", "level": 3}]},
      {"address": "proxy.test", "port": 1081}]}}]})");
  ASSERT_TRUE(c) << c.error().text();
  auto s = GetInstanceAs<socks::ClientConfig>(c->outbound(0).proxy_settings());
  ASSERT_EQ(s->server_size(), 2);
  EXPECT_EQ(s->server(0).port(), 1080u);
  // The level and the email belong to the user, while the name and the password go into a separate
  // account message stored inside it as typed settings.
  ASSERT_EQ(s->server(0).user_size(), 1);
  EXPECT_EQ(s->server(0).user(0).level(), 3u);
  EXPECT_EQ(s->server(0).user(0).email(), "e@x");
  auto account = GetInstanceAs<socks::Account>(s->server(0).user(0).account());
  EXPECT_EQ(account->username(), "u");
  EXPECT_EQ(account->password(), "p");
  EXPECT_EQ(s->server(1).address().domain(), "proxy.test");
  // A server without users is valid here, unlike a Trellin receiver, which is refused without one.
  EXPECT_EQ(s->server(1).user_size(), 0);

  // One user object is read twice, first for its level and email and then for its account. A wrong
  // type is therefore reported by the reading that needs the key: a bad level names the user, a
  // bad name names the account.
  EXPECT_THAT(
      ErrorOf(R"({"outbounds": [{"protocol": "socks", "settings": {"servers": [{"users": [{"level": "x"}]}]}}]})"),
      HasSubstr("failed to parse Socks user"));
  EXPECT_THAT(ErrorOf(R"({"outbounds": [{"protocol": "socks", "settings": {"servers": [{"users": [{"user": 5}]}]}}]})"),
              HasSubstr("failed to parse socks account"));
}

// ---- what the engine runs ----

TEST(Supported, RefusesWhatTheEngineDoesNotRun) {
  struct Case {
    const char* doc;
    const char* error;
  };
  // Each message gives the handler's tag, so the user can find the entry in the document. The
  // "tcp" row has no stream settings of its own: its unsupported header comes from the document's
  // transport section, which shows that the check looks at the merged result.
  const Case cases[] = {
      {R"({"outbounds": [{"protocol": "shadowsocks", "tag": "ss-out", "settings": {"servers": [{"address": "s.test", "port": 1, "method": "aes-128-gcm", "password": "x"}]}}]})",
       R"(outbound "ss-out": protocol "shadowsocks" is not supported)"},
      {R"({"outbounds": [{"protocol": "http", "tag": "h"}]})", R"(outbound "h": protocol "http" is not supported)"},
      {R"({"outbounds": [{"protocol": "mtproto", "tag": "m"}]})",
       R"(outbound "m": protocol "mtproto" is not supported)"},
      {R"({"outbounds": [{"protocol": "dns", "tag": "d", "settings": {"network": "tcp", "address": "1.1.1.1", "port": 53}}]})",
       R"(outbound "d": protocol "dns" is not supported)"},
      {R"({"inbounds": [{"protocol": "socks", "port": 1080, "tag": "socks-in"}]})",
       R"(inbound "socks-in": protocol "socks" is not supported)"},
      {R"({"inbounds": [{"protocol": "dokodemo-door", "port": 53, "tag": "d"}]})",
       R"(inbound "d": protocol "dokodemo-door" is not supported)"},
      {R"({"outbounds": [{"protocol": "freedom", "tag": "ws", "streamSettings": {"network": "ws"}}]})",
       R"(outbound "ws": transport "websocket" is not supported)"},
      {R"({"transport": {"tcpSettings": {"header": {"type": "http"}}}, "outbounds": [{"protocol": "freedom", "tag": "t"}]})",
       R"(outbound "t": transport "tcp" header "http" is not supported)"},
      {R"({"outbounds": [{"protocol": "trellin", "tag": "tls", "streamSettings": {"security": "tls"},
          "settings": {"vnext": [{"address": "s.test", "port": 1, "users": [{"id": "27848739-7e62-4138-9fd3-098a63964b6b"}]}]}}]})",
       R"(outbound "tls": security "tls" is not supported)"},
      {R"({"api": {"tag": "api", "services": ["StatsService"]}})",
       R"(service "api" (the management interface) is not supported)"},
      {R"({"reverse": {"bridges": [{"tag": "b", "domain": "r.test"}]}})",
       R"(service "reverse" (the reverse proxy) is not supported)"},
  };
  for (const auto& c : cases) {
    auto config = Decode(c.doc);
    // Decoding has to succeed first. A document refused at this point would not reach
    // CheckSupported, and the row would prove nothing about it.
    ASSERT_TRUE(config) << c.doc << ": " << config.error().text();
    auto r = CheckSupported(*config);
    ASSERT_FALSE(r) << c.doc;
    EXPECT_THAT(r.error().text(), HasSubstr(c.error)) << c.doc;
  }
  // The opposite case, so that the check does not refuse too much: the three outbound protocols
  // freedom, blackhole and socks, plain TCP with the header "none", fast open, multiplexing and
  // the stats section pass together.
  auto fine = Decode(R"({"stats": {}, "outbounds": [{"protocol": "freedom", "streamSettings": {"network": "tcp",
      "tcpSettings": {"header": {"type": "none"}}, "sockopt": {"tcpFastOpen": true}}, "mux": {"enabled": true}},
      {"protocol": "blackhole"}, {"protocol": "socks", "settings": {"servers": [{"address": "s.test", "port": 1}]}}]})");
  ASSERT_TRUE(fine) << fine.error().text();
  EXPECT_TRUE(CheckSupported(*fine));
  // An api section without a tag fails in decoding already, with a different message from the
  // refusal of a complete one above.
  EXPECT_THAT(ErrorOf(R"({"api": {"services": []}})"), HasSubstr("Api tag can't be empty."));
}

TEST(Supported, TheRegisteredLoaderRefusesToo) {
  // The first outbound is supported and the second is not, so the check has to go on past a good
  // entry.
  std::istringstream in(R"({"outbounds": [{"protocol": "freedom", "tag": "direct"},
                                          {"protocol": "shadowsocks", "tag": "ss-out"}]})");
  auto c = LoadConfig("json", "", in);
  ASSERT_FALSE(c);
  // The comparison is exact: the loader adds its module name in front and nothing else. A caller
  // of LoadConfig thus gets the refusal without calling CheckSupported itself.
  EXPECT_EQ(c.error().text(), R"(ondrix/infra/conf: outbound "ss-out": protocol "shadowsocks" is not supported)");
}

// ---- the example documents and the registered format ----

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened is recorded as a failure with its path, and the function still
  // returns. The decode that follows then fails as well, on empty input.
  std::ifstream in(path);
  EXPECT_TRUE(in) << path;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Examples, LoadThroughTheRegisteredFormat) {
  for (const char* name : {"corvane.json", "proxies.json"}) {
    // The build has to define CORVANE_SOURCE_DIR, since the examples are read from the source
    // tree. The tests therefore depend on the files under config, and an edit there can break
    // them.
    std::string path = std::string(CORVANE_SOURCE_DIR) + "/config/" + name;
    std::istringstream in(ReadFile(path));
    // Going through the registered format includes the check of what the engine runs. An example
    // that decodes but uses an unsupported protocol or transport would fail here.
    auto c = LoadConfig("json", path, in);
    ASSERT_TRUE(c) << name << ": " << c.error().text();
    EXPECT_GE(c->outbound_size(), 2) << name;
    EXPECT_TRUE(App<::ondrix::core::app::dispatcher::Config>(*c)) << name;
    EXPECT_TRUE(App<logpb::Config>(*c)) << name;
    EXPECT_TRUE(App<router::Config>(*c)) << name;
  }
}

// Fixes the shipped example value by value, so a change to that document needs a matching change
// here. Decode reads any asset files from the in-memory set and not from disk.
TEST(Examples, CorvaneDocumentFieldByField) {
  auto c = Decode(ReadFile(std::string(CORVANE_SOURCE_DIR) + "/config/corvane.json"));
  ASSERT_TRUE(c) << c.error().text();
  std::vector<std::string> apps;
  for (const auto& a : c->app()) apps.push_back(a.type());
  // The order is part of the expectation: the dispatcher and the two handler managers come first,
  // followed by the sections that the loader adds for this document.
  EXPECT_THAT(apps,
              ::testing::ElementsAre("ondrix.core.app.dispatcher.Config", "ondrix.core.app.proxyman.InboundConfig",
                                     "ondrix.core.app.proxyman.OutboundConfig", "ondrix.core.app.log.Config",
                                     "ondrix.core.app.router.Config", "ondrix.core.app.policy.Config"));
  auto log = App<logpb::Config>(*c);
  EXPECT_EQ(log->error_log_type(), logpb::Console);
  EXPECT_EQ(log->error_log_level(), ::ondrix::core::common::log::Warning);
  EXPECT_EQ(log->access_log_type(), logpb::Console);

  auto policy = App<policypb::Config>(*c);
  ASSERT_EQ(policy->level_size(), 1);
  const auto& l0 = policy->level().at(0);
  EXPECT_EQ(l0.timeout().handshake().value(), 4u);
  EXPECT_EQ(l0.timeout().connection_idle().value(), 300u);
  EXPECT_EQ(l0.timeout().uplink_only().value(), 1u);
  EXPECT_EQ(l0.timeout().downlink_only().value(), 1u);
  // The config holds bytes, so the 512 KiB of the document appear multiplied by 1024.
  EXPECT_EQ(l0.buffer().connection(), 512 * 1024);

  auto r = App<router::Config>(*c);
  EXPECT_EQ(r->domain_strategy(), router::Config::AsIs);
  ASSERT_EQ(r->rule_size(), 4);
  ASSERT_EQ(r->rule(0).domain_size(), 2);
  EXPECT_EQ(r->rule(0).domain(0).type(), router::Domain::Domain_);
  EXPECT_EQ(r->rule(0).domain(0).value(), "blocked.test");
  EXPECT_EQ(r->rule(0).domain(1).type(), router::Domain::Plain);
  EXPECT_EQ(r->rule(0).domain(1).value(), "tracker");
  EXPECT_EQ(r->rule(0).tag(), "block");
  EXPECT_THAT(r->rule(1).application(), ::testing::ElementsAre("wget"));
  EXPECT_EQ(r->rule(1).tag(), "block");
  EXPECT_THAT(r->rule(2).protocol(), ::testing::ElementsAre("bittorrent"));
  // The 15 ranges are the same number that the built-in private list has in the IP list test
  // above.
  EXPECT_EQ(r->rule(3).geoip(0).cidr_size(), 15);
  EXPECT_EQ(r->rule(3).tag(), "direct");
  EXPECT_EQ(r->balancing_rule_size(), 0);

  // A document without inbounds is valid: the loader neither adds one nor reports an error.
  ASSERT_EQ(c->inbound_size(), 0);
  ASSERT_EQ(c->outbound_size(), 2);
  EXPECT_EQ(c->outbound(0).tag(), "direct");
  auto freedom = GetInstanceAs<::ondrix::core::proxy::freedom::Config>(c->outbound(0).proxy_settings());
  ASSERT_TRUE(freedom);
  EXPECT_EQ(freedom->domain_strategy(), ::ondrix::core::proxy::freedom::Config::AS_IS);
  EXPECT_FALSE(freedom->has_destination_override());
  auto sender = GetInstanceAs<proxyman::SenderConfig>(c->outbound(0).sender_settings());
  ASSERT_TRUE(sender);
  // Unset here means that the example leaves these parts out and that no empty messages were
  // created in their place.
  EXPECT_FALSE(sender->has_stream_settings());
  EXPECT_FALSE(sender->has_multiplex_settings());
  EXPECT_EQ(c->outbound(1).tag(), "block");
  auto blackhole = GetInstanceAs<::ondrix::core::proxy::blackhole::Config>(c->outbound(1).proxy_settings());
  EXPECT_EQ(blackhole->response().type(), "ondrix.core.proxy.blackhole.HTTPResponse");
  // Decode skips this check, so it is made explicitly: the example must also be something the
  // engine can run.
  EXPECT_TRUE(CheckSupported(*c));
}

// The document lists its sections in a different order from the result, which shows that the order
// is set by the loader and not by the file. For instance "reverse" is written first and comes
// last. Empty objects are enough to create a section, except for the api, which needs a tag.
TEST(Document, ApplicationSettingsInCreationOrder) {
  auto c = Decode(R"({"reverse": {}, "policy": {}, "dns": {}, "routing": {}, "log": {}, "stats": {},
                      "api": {"tag": "api"}})");
  ASSERT_TRUE(c) << c.error().text();
  std::vector<std::string> apps;
  for (const auto& a : c->app()) apps.push_back(a.type());
  EXPECT_THAT(apps,
              ::testing::ElementsAre("ondrix.core.app.dispatcher.Config", "ondrix.core.app.proxyman.InboundConfig",
                                     "ondrix.core.app.proxyman.OutboundConfig", "ondrix.core.app.commander.Config",
                                     "ondrix.core.app.stats.Config", "ondrix.core.app.log.Config",
                                     "ondrix.core.app.router.Config", "ondrix.core.app.dns.Config",
                                     "ondrix.core.app.policy.Config", "ondrix.core.app.reverse.Config"));
}

}  // namespace
}  // namespace ondrix::infra::conf
