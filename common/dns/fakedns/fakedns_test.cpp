/*
 * Drives the fake DNS through its public interface: packed queries go in, and the tests read the
 * address out of the reply, ask which domain it stands for, or look at the log. Addresses come
 * from one cursor in strict order, so expected values depend on how many queries were answered
 * before, and an extra query in a test shifts the later ones. Restart cases put a cache file in a
 * temporary directory, by hand or through Stop, then build an object on it and call Start before
 * asking. One case runs queries from several threads at once.
 */
#include "common/dns/fakedns/fakedns.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "common/dns/edns.h"
#include "common/dns/message.h"
#include "common/dns/test_log.h"
#include "common/dns/test_messages.h"
#include "common/log/log.h"

namespace corvane::dns::fakedns {
namespace {

using boost::asio::ip::make_address;
using dns::testing::Bytes;
using dns::testing::DebugLog;
using dns::testing::HexOf;
using dns::testing::N;
using dns::testing::Query;
using dns::testing::ToHex;
using ::testing::HasSubstr;
using ::testing::Not;

// The range holds 17 * 256 = 4352 addresses, a count the wrap and thread cases rely on. An empty
// directory leaves the cache file out, so Start and Stop have nothing to do.
std::shared_ptr<FakeDns> Default(const std::string& dir = "") {
  return NewSimpleFakeDns("172.30.0.0", "172.30.16.255", dir).value();
}

// The address of the one answer of a fake reply, as text.
std::string AnswerIP(const Bytes& reply) {
  Message m = DecodeMessage(reply).value();
  EXPECT_EQ(m.answers.size(), 1u);
  const Record& r = m.answers.at(0);
  if (auto a = r.A()) {
    return boost::asio::ip::address_v4(
               {std::to_integer<unsigned char>((*a)[0]), std::to_integer<unsigned char>((*a)[1]),
                std::to_integer<unsigned char>((*a)[2]), std::to_integer<unsigned char>((*a)[3])})
        .to_string();
  }
  std::array<unsigned char, 16> b{};
  for (int i = 0; i < 16; ++i) b[i] = std::to_integer<unsigned char>(r.AAAA().value()[i]);
  return boost::asio::ip::address_v6(b).to_string();
}

// Each successful call uses up one address, even for a name asked before. On a refusal the check
// fails and an empty string comes back, so the caller's own comparison fails too instead of
// reading a missing reply.
std::string Ask(FakeDns& f, const std::string& name, RRType type = RRType::A) {
  auto reply = f.GenerateFakeResponse(Query(name, type));
  EXPECT_TRUE(reply) << name;
  return reply ? AnswerIP(*reply) : "";
}

// A directory of its own for one test, deleted with its contents when the object goes out of
// scope. A fake DNS built on path() keeps its cache at file(), so write() must come before Start
// and read() after Stop.
class TempDir {
 public:
  TempDir() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / ("fakedns_test_" + std::to_string(::getpid()) + "_XXXXXX")).string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string file() const { return path_ + "/fakedns.cache"; }
  // The unnamed stream closes at the end of the statement, so the content is flushed before the
  // test goes on to Start.
  void write(const std::string& content) const { std::ofstream(file(), std::ios::binary) << content; }
  std::string read() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::string path_;
};

TEST(FakeDns, HandsOutAddressesInTurnAndWrapsAfterTheRange) {
  auto f = Default();
  EXPECT_EQ(Ask(*f, "first.example"), "172.30.0.0");
  EXPECT_EQ(Ask(*f, "second.example"), "172.30.0.1");
  EXPECT_EQ(Ask(*f, "second.example"), "172.30.0.2");  // asked again: a new address
  EXPECT_EQ(f->QueryDomain(make_address("172.30.0.1")), "second.example");
  EXPECT_EQ(f->QueryDomain(make_address("172.30.0.2")), "second.example");
  // Three addresses are gone, so the loop takes offsets 3 to 4351; 4351 = 16 * 256 + 255 makes the
  // last one 172.30.16.255. The range is then used up exactly once, and the first mapping stays in
  // place until the next query overwrites it.
  for (int i = 3; i < 4352; ++i) Ask(*f, "filler" + std::to_string(i) + ".example");
  EXPECT_EQ(f->QueryDomain(make_address("172.30.16.255")), "filler4351.example");
  EXPECT_EQ(f->QueryDomain(make_address("172.30.0.0")), "first.example");
  EXPECT_EQ(Ask(*f, "after.wrap"), "172.30.0.0");
  EXPECT_EQ(f->QueryDomain(make_address("172.30.0.0")), "after.wrap");
  EXPECT_EQ(Ask(*f, "next.wrap"), "172.30.0.1");
}

TEST(FakeDns, RangeEndingAtTheLastAddressWrapsToItsMinimum) {
  // The upper bound is the largest 32-bit value, so the address after it would be 0 in 32-bit
  // arithmetic, and a comparison with the maximum alone would not notice the end.
  auto f = NewSimpleFakeDns("255.255.255.254", "255.255.255.255", "").value();
  EXPECT_EQ(Ask(*f, "a.example"), "255.255.255.254");
  EXPECT_EQ(Ask(*f, "b.example"), "255.255.255.255");
  EXPECT_EQ(Ask(*f, "c.example"), "255.255.255.254");
}

TEST(FakeDns, AaaaGetsTheMappedFormOfTheNextAddress) {
  auto f = Default();
  EXPECT_EQ(Ask(*f, "dual.example", RRType::AAAA), "::ffff:172.30.0.0");
  // Both record types draw on the same cursor: the AAAA query took offset 0, so this A query for
  // the same name gets offset 1.
  EXPECT_EQ(Ask(*f, "dual.example", RRType::A), "172.30.0.1");
  EXPECT_EQ(f->QueryDomain(make_address("::ffff:172.30.0.0")), "dual.example");
}

TEST(FakeDns, ReplyBytesCarryTheQuestionOneAnswerAndTtlOne) {
  auto f = Default();
  // ID 0xbeef, RD and CD set, mixed-case name, plus an EDNS record that is not echoed.
  Message q;
  q.header.id = 0xbeef;
  // AD is set here to show that it is left out: the expected 8110 is QR 0x8000, RD 0x0100 and CD
  // 0x0010, without AD's 0x0020.
  q.header.flags = Header::kRD | Header::kCD | Header::kAD;
  q.questions.push_back({N("WwW.Example.COM."), RRType::A, RRClass::IN});
  q.additionals.push_back(Opt().ToRecord());
  Bytes reply = f->GenerateFakeResponse(EncodeMessage(q).value()).value();
  // The answer repeats the question name in full and in its original letter case, rather than
  // pointing back to it; ac1e0000 is 172.30.0.0.
  EXPECT_EQ(ToHex(reply), HexOf("beef 8110 0001 0001 0000 0000"
                                "03577757074578616d706c6503434f4d00 0001 0001"
                                "03577757074578616d706c6503434f4d00 0001 0001 00000001 0004 ac1e0000"));
  // Another opcode: RD and CD are not copied, the opcode is.
  Bytes notify = Query("x.example", RRType::AAAA, RRClass::IN, 7, Header::kRD | Header::kCD | (4 << 11));
  Header h = ReadHeader(f->GenerateFakeResponse(notify).value()).value();
  EXPECT_EQ(h.flags, Header::kQR | (4 << 11));
  Message m = DecodeMessage(f->GenerateFakeResponse(Query("y.example", RRType::AAAA)).value()).value();
  EXPECT_EQ(m.answers[0].ttl, 1u);
  EXPECT_EQ(m.answers[0].data.size(), 16u);
  EXPECT_TRUE(m.additionals.empty());
}

TEST(FakeDns, RefusesOtherQueriesAndSaysWhyAtDebugLevel) {
  auto f = Default();
  Message two;
  two.questions.push_back({N("a.example"), RRType::A, RRClass::IN});
  two.questions.push_back({N("b.example"), RRType::A, RRClass::IN});
  // Five bytes cannot hold the 12-byte DNS header. A message with no question shares the reason
  // text of one with two, since both fail to hold exactly one. The root name can be encoded, but
  // it is refused here as a domain to remember.
  const std::pair<Bytes, std::string> cases[] = {
      {Bytes(5, std::byte{0}), "cannot handle dns query: failed to unpack"},
      {EncodeMessage(two).value(), "cannot handle dns query: multiple questions"},
      {EncodeMessage(Message{}).value(), "cannot handle dns query: multiple questions"},
      {Query("mail.example", RRType::MX), "cannot handle dns query: not A/AAAA qtype"},
      {Query("version.bind", RRType::A, RRClass::CH), "cannot handle dns query: not ClassINET"},
      {Query(".", RRType::A), "cannot handle dns query: invalid domain name"},
  };
  for (const auto& [query, text] : cases) {
    // Starting from another error means the comparison below cannot pass unless the call really
    // assigned its result.
    Result<std::vector<std::byte>> reply = Fail("unset");
    std::string logged = DebugLog([&] { reply = f->GenerateFakeResponse(query); });
    ASSERT_FALSE(reply) << text;
    EXPECT_EQ(reply.error().text(), "cannot handle DNS request");
    EXPECT_THAT(logged, HasSubstr(text + "\n"));
  }
  // Refusals take no address.
  EXPECT_EQ(Ask(*f, "ok.example"), "172.30.0.0");
}

TEST(FakeDns, LogsAllocationsAndLookupsAtDebugLevel) {
  auto f = Default();
  std::string logged = DebugLog([&] {
    Ask(*f, "Log.Example");
    f->QueryDomain(make_address("172.30.0.0"));
    f->QueryDomain(make_address("172.30.0.9"));  // unmapped: nothing logged
  });
  EXPECT_THAT(logged, HasSubstr("fake dns allocated ip 172.30.0.0 for domain Log.Example\n"));
  EXPECT_THAT(logged, HasSubstr("fake dns returns domain Log.Example for ip 172.30.0.0\n"));
  EXPECT_THAT(logged, ::testing::Not(HasSubstr("172.30.0.9")));
  EXPECT_EQ(f->QueryDomain(make_address("172.30.0.9")), "");
}

TEST(FakeDns, IsFakeIPLooksAtTheLastFourBytesWithinTheBounds) {
  auto f = Default();
  const std::pair<const char*, bool> cases[] = {
      {"172.29.255.255", false},      {"172.30.0.0", true},        {"172.30.16.255", true},
      {"172.30.17.0", false},         {"::ffff:172.30.1.1", true}, {"2001:db8::ac1e:0101", true},
      {"2001:db8::ac1f:0101", false}, {"0.0.0.0", false},
  };
  for (const auto& [ip, fake] : cases) EXPECT_EQ(f->IsFakeIP(make_address(ip)), fake) << ip;
}

TEST(FakeDns, RefusesBadOrInvertedRanges) {
  auto bad_min = NewSimpleFakeDns("172.30.0", "172.30.16.255", "");
  ASSERT_FALSE(bad_min);
  EXPECT_EQ(bad_min.error().code(), kBadMinimum);
  auto bad_max = NewSimpleFakeDns("172.30.0.0", "example.com", "");
  ASSERT_FALSE(bad_max);
  EXPECT_EQ(bad_max.error().code(), kBadMaximum);
  auto inverted = NewSimpleFakeDns("172.30.16.255", "172.30.0.0", "");
  ASSERT_FALSE(inverted);
  EXPECT_EQ(inverted.error().code(), kInvertedRange);
  EXPECT_EQ(inverted.error().text(), "minimum 172.30.16.255 is above maximum 172.30.0.0");
  // A one-address range and IPv6 bounds (by their last four bytes) are fine.
  auto single = NewSimpleFakeDns("10.0.0.1", "10.0.0.1", "").value();
  EXPECT_EQ(Ask(*single, "a.example"), "10.0.0.1");
  // With minimum equal to maximum the cursor wraps after one address, so the second name takes
  // over the first one's.
  EXPECT_EQ(Ask(*single, "b.example"), "10.0.0.1");
  EXPECT_TRUE(NewSimpleFakeDns("fd00::1", "fd00::ff", ""));
}

TEST(FakeDns, SaveThenRestoreGivesBackCursorAndMappings) {
  TempDir dir;
  {
    // Extra slashes at the end of the directory must still lead to the file that dir.read() opens
    // below.
    auto f = Default(dir.path() + "//");
    EXPECT_TRUE(f->Start());  // no file yet: nothing to restore, no error
    Ask(*f, "one.example");
    Ask(*f, "two.example");
    Ask(*f, "three.example", RRType::AAAA);
    ASSERT_TRUE(f->Stop());
  }
  EXPECT_EQ(dir.read(),
            "2887647235\n"
            "2887647232,one.example\n"
            "2887647233,two.example\n"
            "2887647234,three.example\n");
  // Saving goes to a .tmp file that is then renamed over the cache, so a leftover would mean the
  // rename did not happen.
  EXPECT_FALSE(std::filesystem::exists(dir.file() + ".tmp"));
  auto g = Default(dir.path());
  ASSERT_TRUE(g->Start());
  EXPECT_EQ(g->QueryDomain(make_address("172.30.0.0")), "one.example");
  EXPECT_EQ(g->QueryDomain(make_address("172.30.0.2")), "three.example");
  EXPECT_EQ(Ask(*g, "four.example"), "172.30.0.3");
  // Saving again replaces the file as a whole.
  ASSERT_TRUE(g->Stop());
  EXPECT_THAT(dir.read(), ::testing::StartsWith("2887647236\n"));
  EXPECT_THAT(dir.read(), HasSubstr("2887647235,four.example\n"));
}

TEST(FakeDns, RestoredCursorOutsideTheRangeRestartsAtTheMinimum) {
  TempDir dir;
  dir.write("167772165\n167772161,old.example\n");  // 10.0.0.5, from a run with another range
  auto f = Default(dir.path());
  std::string logged = DebugLog([&] { EXPECT_TRUE(f->Start()); });
  EXPECT_THAT(logged, HasSubstr("Restoring Fake DNS records from cache...\n"));
  EXPECT_THAT(logged, HasSubstr("outside the range"));
  EXPECT_EQ(Ask(*f, "new.example"), "172.30.0.0");
  // Its mappings lie outside this range as well: none is restored.
  EXPECT_THAT(logged, HasSubstr("Fake DNS cache line 2 skipped: address 10.0.0.1 is outside the range"));
  EXPECT_EQ(f->QueryDomain(make_address("10.0.0.1")), "");
}

// A damaged line costs only itself: it is skipped with a warning that names it, every valid line
// before and after it is restored, and the next save keeps them all.
TEST(FakeDns, DamagedCacheLinesAreSkippedAndEveryValidLineIsKept) {
  struct Case {
    const char* what;
    std::string content;
    std::string warning;       // empty: none
    std::string kept;          // the domain expected at 172.30.0.1 afterwards
    std::string late;          // the domain expected at 172.30.0.2 (after the damage)
    std::string first_answer;  // the address the next query gets
  };
  const std::string late = "2887647234,late.example\n";
  const std::string long_line = "2887647233," + std::string(70000, 'x') + "\n";
  const Case cases[] = {
      {"empty first line", "\n2887647233,a.example\n" + late,
       "1 skipped: invalid cache content: parsing \"\": invalid syntax: \"\"", "a.example", "late.example",
       "172.30.0.0"},
      {"three parts", "2887647240\n2887647233,a.example\n1,b,c\n" + late, "3 skipped: invalid cache content: \"1,b,c\"",
       "a.example", "late.example", "172.30.0.8"},
      {"bad address number", "2887647232\n2887647233,a.example\nabc,x.example\n" + late,
       "3 skipped: invalid cache content: parsing \"abc\": invalid syntax: \"abc,x.example\"", "a.example",
       "late.example", "172.30.0.0"},
      {"line too long", "2887647232\n" + long_line + "2887647233,a.example\n" + late,
       "2 skipped: invalid cache content: line too long: \"2887647233,xxxxxxxx", "a.example", "late.example",
       "172.30.0.0"},
      {"address outside the range", "2887647232\n167772161,old.example\n2887647233,a.example\n" + late,
       "2 skipped: address 10.0.0.1 is outside the range 172.30.0.0 - 172.30.16.255", "a.example", "late.example",
       "172.30.0.0"},
      {"name longer than a DNS name",
       "2887647232\n2887647233," + std::string(254, 'n') + "\n2887647233,a.example\n" + late,
       "2 skipped: domain of 254 characters is longer than a DNS name", "a.example", "late.example", "172.30.0.0"},
      {"a name of 253 characters is kept", "2887647232\n2887647233," + std::string(253, 'n') + "\n", "",
       std::string(253, 'n'), "", "172.30.0.0"},
      {"carriage returns dropped", "2887647234\r\n2887647233,a.example\r\n", "", "a.example", "", "172.30.0.2"},
      {"no final line feed", "2887647234\n2887647233,a.example", "", "a.example", "", "172.30.0.2"},
      {"empty file", "", "", "", "", "172.30.0.0"},
      {"cursor wider than 32 bits keeps its low bits", "4294967297\n", "", "", "", "172.30.0.0"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.write(c.content);
    auto f = Default(dir.path());
    Result<void> started = Ok();
    std::string logged = DebugLog([&] { started = f->Start(); });
    EXPECT_TRUE(started) << c.what << ": " << started.error().text();
    if (c.warning.empty()) {
      EXPECT_THAT(logged, Not(HasSubstr("skipped"))) << c.what;
    } else {
      EXPECT_THAT(logged, HasSubstr("Fake DNS cache line " + c.warning)) << c.what;
      // The whole line is never quoted: a long one is cut at 80 characters.
      EXPECT_LT(logged.size(), 400u) << c.what;
    }
    EXPECT_EQ(f->QueryDomain(make_address("172.30.0.1")), c.kept) << c.what;
    EXPECT_EQ(f->QueryDomain(make_address("172.30.0.2")), c.late) << c.what;
    EXPECT_EQ(Ask(*f, "probe.example"), c.first_answer) << c.what;
    // Everything that was kept is saved again.
    ASSERT_TRUE(f->Stop()) << c.what;
    if (!c.kept.empty()) {
      EXPECT_THAT(dir.read(), HasSubstr("2887647233," + c.kept + "\n")) << c.what;
    }
    if (!c.late.empty()) {
      EXPECT_THAT(dir.read(), HasSubstr(late)) << c.what;
    }
  }
}

TEST(FakeDns, AGarbageFileIsBoundedInMemoryAndInTheLog) {
  TempDir dir;
  // Every kind of damage many times over: 50,000 lines of binary garbage, addresses outside the
  // range and names of 60,000 bytes, with one good line at the very end.
  std::string content = "2887647232\n";
  // Exactly one comma makes these lines split properly and fail at the number instead; the bytes
  // include an escape, a quote and a backslash to exercise the quoting.
  for (int i = 0; i < 50000; ++i) content += std::string("\x01\xff\x1b[31m,\"\\", 10) + "\n";
  for (int i = 0; i < 300; ++i) content += std::to_string(i) + "," + std::string(60000, 'z') + "\n";
  for (int i = 0; i < 300; ++i) content += "2887647233," + std::string(60000, 'z') + "\n";
  content += "2887647233,good.example\n";
  dir.write(content);
  auto f = Default(dir.path());
  std::string logged = DebugLog([&] { EXPECT_TRUE(f->Start()); });
  EXPECT_EQ(f->QueryDomain(make_address("172.30.0.1")), "good.example");
  EXPECT_EQ(f->QueryDomain(make_address("0.0.0.5")), "");
  // Ten lines of warnings and one summary, each quoting an escaped piece of its line.
  EXPECT_THAT(logged, HasSubstr(R"(Fake DNS cache line 2 skipped: invalid cache content: parsing )"
                                R"("\x01\xff\x1b[31m": invalid syntax: "\x01\xff\x1b[31m,\"\\")"));
  // 50000 + 300 + 300 = 50600 bad lines, of which ten got a warning of their own.
  EXPECT_THAT(logged, HasSubstr("Fake DNS cache: 50590 more lines skipped (50600 in all)"));
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 12);  // with the "Restoring" line
  EXPECT_EQ(logged.find('\x1b'), std::string::npos);
  ASSERT_TRUE(f->Stop());
  EXPECT_EQ(dir.read(), "2887647232\n2887647233,good.example\n");
}

TEST(FakeDns, CacheFileSystemErrorsAreReported) {
  TempDir dir;
  // A directory cannot be read as a file, nor replaced by renaming a file onto it, so this one
  // obstacle makes both Start and Stop fail.
  std::filesystem::create_directory(dir.file());  // "fakedns.cache" is a directory
  auto f = Default(dir.path());
  auto started = f->Start();
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error().text(), HasSubstr("read " + dir.file()));
  auto stopped = f->Stop();
  ASSERT_FALSE(stopped);
  EXPECT_THAT(stopped.error().text(), HasSubstr("rename"));
  EXPECT_FALSE(std::filesystem::exists(dir.file() + ".tmp"));

  auto missing = Default(dir.path() + "/no/such/dir");
  // A cache that does not exist counts as nothing to restore, even with its directory missing;
  // saving is where the missing directory shows.
  EXPECT_TRUE(missing->Start());
  auto not_saved = missing->Stop();
  ASSERT_FALSE(not_saved);
  EXPECT_THAT(not_saved.error().text(), HasSubstr("open " + dir.path() + "/no/such/dir/fakedns.cache.tmp"));

  auto no_dir = Default();
  EXPECT_TRUE(no_dir->Start());
  EXPECT_TRUE(no_dir->Stop());
}

TEST(FakeDns, ConcurrentQueriesGetDistinctAddresses) {
  auto f = Default();
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  // One list per thread, created before the threads start, so each thread appends to its own
  // without a lock.
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string name = "t" + std::to_string(t) + "n" + std::to_string(i) + ".example";
        auto reply = f->GenerateFakeResponse(Query(name));
        if (reply) got[t].push_back(AnswerIP(*reply) + " " + name);
        // Lookups run alongside allocations here, so reads of the table meet writes to it.
        f->QueryDomain(make_address("172.30.0.1"));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> ips;
  for (const auto& list : got) {
    for (const std::string& entry : list) {
      std::string ip = entry.substr(0, entry.find(' '));
      ips.insert(ip);
      EXPECT_EQ(f->QueryDomain(make_address(ip)), entry.substr(entry.find(' ') + 1));
    }
  }
  // 4 * 500 = 2000 is below 4352, so the cursor does not wrap, and a repeated address would mean
  // that two queries got the same cursor value; the set would then be smaller.
  EXPECT_EQ(ips.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace corvane::dns::fakedns
