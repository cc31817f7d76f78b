// Wildcards, IP ranges, the asset decoders and the country database.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>
#include <filesystem>
#include <string>

#include "engine/app/router/geodata.h"
#include "engine/app/router/geoip_db.h"
#include "engine/app/router/geoip_matcher.h"
#include "engine/app/router/testing/geo_assets.h"
#include "engine/app/router/wildcard.h"

namespace ondrix::app::router {
namespace {

using testing::MakeCIDR;

std::vector<uint8_t> IP(const std::string& text) {
  const auto a = boost::asio::ip::make_address(text);
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    return {b.begin(), b.end()};
  }
  const auto b = a.to_v6().to_bytes();
  return {b.begin(), b.end()};
}

// The rows fix these rules: case counts, '*' may match nothing, '?' needs exactly one code point,
// and the pattern must cover the whole text. "a*b" therefore fails on "ab c", because " c" is left
// over.
TEST(Wildcard, Patterns) {
  const struct {
    const char* text;
    const char* pattern;
    bool match;
  } cases[] = {
      {"Safari", "Saf*", true},
      {"Safari", "S?fari", true},
      {"Safari", "*", true},
      {"safari", "Saf*", false},
      {"", "*", true},
      {"ab c", "a*b", false},
      {"", "", true},
      {"x", "", false},
      {"", "?", false},
      {"unknown process", "unknown*", true},
      {"curl", "c*l", true},
      {"curl", "c*r", false},
      {"abcabc", "*b*c", true},
      {"Ünïcode", "?n?code", true},  // '?' is one code point, not one byte
      {"名前", "??", true},
      {"名前", "???", false},
      {"\xff", "?", true},  // an invalid byte is one replacement code point
      {"\xff", "\xef\xbf\xbd", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WildcardPatternMatch(c.text, c.pattern), c.match) << c.text << " ~ " << c.pattern;
  }
}

// Uses EXPECT because the fatal ASSERT macros need a function that returns void.
GeoIPMatcher Build(std::initializer_list<const char*> cidrs) {
  google::protobuf::RepeatedPtrField<proto::CIDR> list;
  for (const char* c : cidrs) *list.Add() = MakeCIDR(c);
  GeoIPMatcher m;
  EXPECT_TRUE(m.Init(list).has_value());
  return m;
}

TEST(GeoIPMatcher, Ranges) {
  const auto m = Build({"10.0.0.0/8", "192.168.0.0/16", "2001:db8::/32", "fe80::1/128"});
  const struct {
    const char* ip;
    bool match;
  } cases[] = {
      {"10.255.255.255", true}, {"10.0.0.0", true},     {"11.0.0.0", false},        {"9.255.255.255", false},
      {"192.168.3.4", true},    {"192.169.0.0", false}, {"2001:db8:ffff::1", true}, {"2001:db9::", false},
      {"fe80::1", true},        {"fe80::2", false},     {"::ffff:10.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(m.Match(IP(c.ip)), c.match) << c.ip;
  // An address of odd length is a plain mismatch here, whereas `Init` treats a range of odd length
  // as an error.
  EXPECT_FALSE(m.Match(std::vector<uint8_t>{1, 2, 3}));

  // A prefix of 0 must cover the whole family, which exercises the special case in the mask
  // functions.
  EXPECT_TRUE(Build({"0.0.0.0/0"}).Match(IP("203.0.113.9")));
  EXPECT_FALSE(Build({"0.0.0.0/0"}).Match(IP("2001:db8::1")));  // IPv6 never matches IPv4 ranges
  EXPECT_TRUE(Build({"::/0"}).Match(IP("2001:db8::1")));
  // Stored masked: 10.1.2.3/8 is 10.0.0.0/8.
  EXPECT_TRUE(Build({"10.1.2.3/8"}).Match(IP("10.200.0.1")));
  // A /72 reaches 8 bits into the low half, so cccc is stored as cc00. An address with cc00 there
  // shares those 8 bits and matches; one with 0100 does not.
  EXPECT_TRUE(Build({"2001:db8:aaaa:bbbb:cccc::/72"}).Match(IP("2001:db8:aaaa:bbbb:cc00::1")));
  EXPECT_FALSE(Build({"2001:db8:aaaa:bbbb:cccc::/72"}).Match(IP("2001:db8:aaaa:bbbb:0100::1")));
}

// User rules nest ranges; containment is removed at build, so no address is missed.
TEST(GeoIPMatcher, NestedRangesMatchExactly) {
  const auto m = Build({"10.1.0.0/16", "10.0.0.0/8", "10.1.2.0/24", "10.3.0.0/16", "172.16.0.0/12", "172.20.0.0/16",
                        "2001:db8:1::/48", "2001:db8::/32"});
  EXPECT_EQ(m.Size4(), 2u);
  EXPECT_EQ(m.Size6(), 1u);
  for (const char* ip :
       {"10.2.0.1", "10.1.2.3", "10.3.9.9", "10.255.0.0", "172.31.0.1", "172.20.1.1", "2001:db8:2::1"}) {
    EXPECT_TRUE(m.Match(IP(ip))) << ip;
  }
  for (const char* ip : {"11.0.0.0", "172.32.0.0", "2001:db9::"}) EXPECT_FALSE(m.Match(IP(ip))) << ip;

  // Unsorted input with raw addresses whose masked order differs from their raw order.
  const auto n = Build({"10.1.2.3/8", "10.0.5.0/24", "9.0.0.0/8"});
  EXPECT_TRUE(n.Match(IP("10.200.1.1")));
  EXPECT_TRUE(n.Match(IP("9.1.1.1")));
}

// Three bytes fit neither family. The exact text is checked because the header promises it.
TEST(GeoIPMatcher, RejectsBadAddressLength) {
  google::protobuf::RepeatedPtrField<proto::CIDR> list;
  list.Add()->set_ip(std::string("\x01\x02\x03", 3));
  GeoIPMatcher m;
  auto r = m.Init(list);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "unexpect ip length: 3");
}

TEST(GeoIPMatcherContainer, SharesByCountryCode) {
  GeoIPMatcherContainer c;
  proto::GeoIP cn;
  cn.set_country_code("CN");
  *cn.add_cidr() = MakeCIDR("1.0.1.0/24");
  auto a = c.Add(cn);
  auto b = c.Add(cn);
  ASSERT_TRUE(a.has_value() && b.has_value());
  // Compares the pointers, since two separately built matchers with equal contents would not prove
  // sharing.
  EXPECT_EQ(a->get(), b->get());
  proto::GeoIP anon;
  *anon.add_cidr() = MakeCIDR("1.0.1.0/24");
  auto x = c.Add(anon);
  auto y = c.Add(anon);
  EXPECT_NE(x->get(), y->get());  // groups without a code are never shared
}

// Covers a round trip through the encoders of the test helpers, then truncated input, then
// hand-made bytes that break the wire format.
TEST(GeoData, DecodesAndRejectsMalformedFiles) {
  const std::string site =
      testing::GeoSiteBytes({{"CN", {testing::MakeDomain(proto::Domain::Domain_, "baidu.com", {"ads"})}}, {"US", {}}});
  auto list = DecodeGeoSiteList(site);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->entry_size(), 2);
  EXPECT_EQ(list->entry(0).domain(0).value(), "baidu.com");
  EXPECT_EQ(list->entry(0).domain(0).attribute(0).key(), "ads");

  const std::string ip = testing::GeoIPBytes({{"PRIVATE", {"10.0.0.0/8", "fc00::/7"}}});
  auto ips = DecodeGeoIPList(ip);
  ASSERT_TRUE(ips.has_value());
  EXPECT_EQ(ips->entry(0).cidr_size(), 2);

  for (size_t cut = 1; cut < site.size(); cut += 3) {
    // Every truncation either fails or decodes to a prefix of the list; none crashes.
    auto r = DecodeGeoSiteList(std::string_view(site).substr(0, site.size() - cut));
    // Success is allowed because a cut between two entries leaves a valid, shorter list.
    if (r) {
      EXPECT_LE(r->entry_size(), 2);
    }
  }
  EXPECT_FALSE(DecodeGeoSiteList(std::string("\x0a\x05\x0a", 3)).has_value());  // length past the end
  EXPECT_FALSE(DecodeGeoIPList(std::string("\x0b", 1)).has_value());            // group wire type
  // The outer length is correct, but the nested entry breaks off inside its own length field, so
  // errors below the top level must fail the decoding as well.
  EXPECT_FALSE(DecodeGeoSiteList(std::string("\x0a\x02\x0a\xff", 4)).has_value());
}

// Gives each test a scratch directory and a way to build a real database in it. The process ID in
// the name keeps test processes that run at the same time apart.
class CountryDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("cv-mmdb-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  // Runs after the test body has returned, so the databases declared there are already closed when
  // their files go.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes the test database with the Perl writer and checks it with mmdblookup.
  std::string MakeDatabase() {
    const std::string path = (dir_ / "geo.mmdb").string();
    // `CORVANE_SOURCE_DIR` must be a string literal macro, since it is joined to the neighbouring
    // literals at compile time. The test machine needs perl and mmdblookup on its path.
    const std::string make = "perl " CORVANE_SOURCE_DIR "/engine/app/router/testdata/make_mmdb.pl " + path;
    EXPECT_EQ(std::system(make.c_str()), 0) << make;
    const std::string check = "mmdblookup --file " + path + " --ip 203.0.113.5 country iso_code";
    FILE* p = popen(check.c_str(), "r");
    std::string out;
    char buf[256];
    while (p && fgets(buf, sizeof buf, p)) out += buf;
    if (p) {
      EXPECT_EQ(pclose(p), 0);
    }
    // Also catches a failed `popen`: the read loop is then skipped, `out` stays empty and the code
    // is not found.
    EXPECT_NE(out.find("\"US\""), std::string::npos) << out;
    return path;
  }

  std::filesystem::path dir_;
};

// Separates the three outcomes of a lookup: a code, an empty text when the address or its country
// is absent, and an error for an address that is neither 4 nor 16 bytes long.
TEST_F(CountryDatabase, LooksUpCountryCodes) {
  GeoIPDatabase db(MakeDatabase());
  const struct {
    const char* ip;
    const char* code;
  } cases[] = {
      {"198.51.100.1", "CN"},  {"203.0.113.255", "US"},
      {"192.0.2.1", "DE"},     {"192.0.2.200", ""},  // record without a country
      {"8.8.8.8", ""},                               // not in the database
      {"2001:db8:1::9", "JP"}, {"2001:db8:2::9", ""},
  };
  for (const auto& c : cases) {
    auto got = db.LookupCountry(IP(c.ip));
    // Fatal, because the next line dereferences the result.
    ASSERT_TRUE(got.has_value()) << c.ip << ": " << got.error().text();
    EXPECT_EQ(*got, c.code) << c.ip;
  }
  EXPECT_FALSE(db.LookupCountry(std::vector<uint8_t>{1, 2}).has_value());
}

TEST_F(CountryDatabase, MissingOrCorruptFileIsALookupError) {
  GeoIPDatabase missing((dir_ / "absent.mmdb").string());
  // Constructing the object touches no file, so a missing database shows up here, and the error
  // has to name the path.
  auto r = missing.LookupCountry(IP("203.0.113.5"));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find("absent.mmdb"), std::string::npos);

  const std::string corrupt = (dir_ / "corrupt.mmdb").string();
  // Filler of one repeated byte holds no database metadata, so the open must fail.
  testing::WriteFile(corrupt, std::string(4096, '\x5a'));
  GeoIPDatabase bad(corrupt);
  EXPECT_FALSE(bad.LookupCountry(IP("203.0.113.5")).has_value());

  // A truncated real database: the metadata is at the end, so the open fails cleanly.
  const std::string real = MakeDatabase();
  std::string bytes;
  {
    std::ifstream in(real, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::string cut = (dir_ / "cut.mmdb").string();
  testing::WriteFile(cut, bytes.substr(0, bytes.size() / 2));
  GeoIPDatabase truncated(cut);
  EXPECT_FALSE(truncated.LookupCountry(IP("203.0.113.5")).has_value());

  // The open is retried after a failure: once the file appears, lookups work.
  GeoIPDatabase later((dir_ / "later.mmdb").string());
  EXPECT_FALSE(later.LookupCountry(IP("203.0.113.5")).has_value());
  // The same object is asked again after the copy. This works because a failed open leaves no
  // trace in it, so the next lookup starts over.
  std::filesystem::copy_file(real, dir_ / "later.mmdb");
  auto ok = later.LookupCountry(IP("203.0.113.5"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, "US");
}

// Eight threads race for the first open and then share the handle. All 1600 lookups must give
// "CN", so a thread that saw a half-opened database would lower the count.
TEST_F(CountryDatabase, ConcurrentFirstLookupsOpenOnce) {
  GeoIPDatabase db(MakeDatabase());
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 200; ++k) {
        auto r = db.LookupCountry(IP("198.51.100.1"));
        if (r && *r == "CN") good.fetch_add(1);
      }
    });
  }
  // The threads hold references to `db` and `good`, so they must be joined before either is read
  // for the result or destroyed.
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 8 * 200);
}

}  // namespace
}  // namespace ondrix::app::router
