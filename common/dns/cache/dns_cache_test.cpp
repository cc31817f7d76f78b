/*
 * Checks the DNS cache against a clock the tests move by hand, so expiry and sweeps need no
 * waiting. Answers are built with the message encoder or written as hex, passed to Store and
 * fetched back with Query; the results are compared as bytes, as decoded records or through the
 * entry count. Debug output is checked too where it shows the key or a sweep. The last test uses
 * the default clock and several threads on one cache.
 */
#include "common/dns/cache/dns_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "common/dns/message.h"
#include "common/dns/test_log.h"
#include "common/dns/test_messages.h"
#include "common/log/log.h"

namespace corvane::dns::cache {
namespace {

using namespace std::chrono_literals;
using dns::testing::Bytes;
using dns::testing::DebugLog;
using dns::testing::Hex;
using dns::testing::N;
using dns::testing::Query;
using ::testing::HasSubstr;

// The returned function holds a pointer to this object, so the clock must outlive the cache and
// stay in place; changing t moves the cache's time.
struct FakeClock {
  Clock::time_point t = Clock::time_point() + 1000h;
  NowFn fn() {
    return [this] { return t; };
  }
};

// The default ID 0x0101 differs from the 0x7777 used in the hit test, so a hit that kept the
// stored ID would show.
Bytes Answer(const std::string& name, RRType type, std::uint32_t ttl, std::uint8_t rcode = 0, bool with_answer = true,
             std::uint16_t id = 0x0101) {
  Message m;
  m.header.id = id;
  m.header.flags = Header::kQR | Header::kRD | Header::kRA;
  m.header.set_rcode(rcode);
  m.questions.push_back({N(name), type, RRClass::IN});
  if (with_answer) {
    if (type == RRType::AAAA) {
      m.answers.push_back(Record::MakeAAAA(N(name), ttl, {}));
    } else {
      m.answers.push_back(Record::MakeA(N(name), ttl, {std::byte{192}, std::byte{0}, std::byte{2}, std::byte{1}}));
    }
    // A later record's TTL does not count.
    m.answers.push_back(Record::MakeA(N(name), ttl + 1000, {std::byte{192}, std::byte{0}, std::byte{2}, std::byte{2}}));
  }
  return EncodeMessage(m).value();
}

TEST(DnsCache, HitReturnsTheStoredAnswerWithTheQueryId) {
  FakeClock clock;
  simpleDnsCache c(clock.fn());
  Bytes answer = Answer("www.example.com", RRType::A, 60);
  std::string logged = DebugLog([&] { c.Store(answer); });
  // The key holds a zero byte (type A is 0, 1), so the string needs its length given or it would
  // end there; 59 stops just before the newline.
  EXPECT_THAT(logged, HasSubstr(std::string("stored dns answer with key: www.example.com.\0\1, ttl: 60 sec\n", 59)));
  Bytes hit;
  logged = DebugLog([&] { hit = c.Query(Query("www.example.com", RRType::A, RRClass::IN, 0x7777)); });
  EXPECT_THAT(logged, HasSubstr(std::string("got dns answer from cache with key: www.example.com.\0\1\n", 55)));
  ASSERT_FALSE(hit.empty());
  // The ID is the first two bytes of a DNS message, so only these may differ from what was stored.
  Bytes expected = answer;
  expected[0] = std::byte{0x77};
  expected[1] = std::byte{0x77};
  EXPECT_EQ(hit, expected);  // nothing else changes, the TTLs included
  // A query of another class but the same name and type is a hit too.
  EXPECT_FALSE(c.Query(Query("www.example.com", RRType::A, RRClass::CH)).empty());
}

TEST(DnsCache, KeyIsNameAsWrittenAndType) {
  FakeClock clock;
  simpleDnsCache c(clock.fn());
  c.Store(Answer("Mixed.Example.com", RRType::A, 60));
  EXPECT_TRUE(c.Query(Query("Mixed.Example.com", RRType::AAAA)).empty());
  EXPECT_TRUE(c.Query(Query("mixed.example.com", RRType::A)).empty());
  // The trailing dot makes no difference, because the key uses the parsed name's text form.
  EXPECT_FALSE(c.Query(Query("Mixed.Example.com.", RRType::A)).empty());
  EXPECT_TRUE(c.Query(Bytes(7, std::byte{0})).empty());
  EXPECT_TRUE(c.Query(Hex("000001000000000000000000")).empty());  // no question
}

TEST(DnsCache, StoresOnlyDecodableSuccessfulAnswers) {
  FakeClock clock;
  simpleDnsCache c(clock.fn());
  c.Store(Answer("nx.example", RRType::A, 60, /*rcode=*/3));
  c.Store(Answer("empty.example", RRType::A, 60, 0, /*with_answer=*/false));
  Bytes cut = Answer("cut.example", RRType::A, 60);
  // Cuts into the last record's address, so the first answer is still whole but the message is
  // not.
  cut.erase(cut.end() - 3, cut.end());
  c.Store(cut);
  c.Store(Hex("000081800000000100000000 00 0001 0001 0000003c 0004 01020304"));  // no question
  EXPECT_EQ(c.size(), 0u);
  EXPECT_TRUE(c.Query(Query("nx.example")).empty());
}

TEST(DnsCache, EntriesExpireAfterTheFirstAnswerTtl) {
  FakeClock clock;
  simpleDnsCache c(clock.fn());
  c.Store(Answer("zero.example", RRType::A, 0));
  EXPECT_FALSE(c.Query(Query("zero.example")).empty());  // the same instant is not after it
  clock.t += 1ms;
  EXPECT_TRUE(c.Query(Query("zero.example")).empty());
  EXPECT_EQ(c.size(), 0u);  // the expired entry went with the miss

  c.Store(Answer("sixty.example", RRType::AAAA, 60));
  clock.t += 60s;
  EXPECT_FALSE(c.Query(Query("sixty.example", RRType::AAAA)).empty());
  clock.t += 1ns;
  EXPECT_TRUE(c.Query(Query("sixty.example", RRType::AAAA)).empty());
}

// Times since creation: a expires at 10 s, b at 210 s and c at 300 s. The Store at 301 s sweeps
// those three and keeps d, which expires at 311 s.
TEST(DnsCache, StoreSweepsExpiredEntriesAtMostEveryFiveMinutes) {
  FakeClock clock;
  simpleDnsCache c(clock.fn());
  c.Store(Answer("a.example", RRType::A, 10));
  clock.t += 200s;
  c.Store(Answer("b.example", RRType::A, 10));
  EXPECT_EQ(c.size(), 2u);  // a expired long ago, but no sweep yet
  clock.t += 100s;          // exactly 300 s since creation: not more than 300
  c.Store(Answer("c.example", RRType::A, 0));
  EXPECT_EQ(c.size(), 3u);
  clock.t += 1s;
  std::string logged = DebugLog([&] { c.Store(Answer("d.example", RRType::A, 10)); });
  EXPECT_THAT(logged, HasSubstr("cleaning up dns 4 cache entries\n"));
  EXPECT_THAT(logged, HasSubstr("cleanup done, remaining 1 entries\n"));
  EXPECT_EQ(c.size(), 1u);
  clock.t += 299s;  // d has expired, but the next sweep is due only after 300 s
  c.Store(Answer("e.example", RRType::A, 10));
  EXPECT_EQ(c.size(), 2u);
}

TEST(DnsCache, CompressedAnswersComeBackWholeAndUncompressed) {
  FakeClock clock;
  simpleDnsCache c(clock.fn());
  // www.example.com CNAME cdv.example.com, cdv.example.com A 192.0.2.1, names compressed.
  Bytes answer =
      Hex("abcd81800001000200000000"
          "03777777076578616d706c6503636f6d00 00010001"
          "c00c 0005 0001 00000e10 0006 03636476c010"
          "c02d 0001 0001 0000003c 0004 c0000201");
  c.Store(answer);
  Bytes hit = c.Query(Query("www.example.com", RRType::A, RRClass::IN, 0x0042));
  ASSERT_FALSE(hit.empty());
  Message got = DecodeMessage(hit).value();
  Message want = DecodeMessage(answer).value();
  EXPECT_EQ(got.header.id, 0x0042);
  EXPECT_EQ(got.answers, want.answers);
  // Compression pointers come back as full names, so the hit is longer although its records are
  // equal.
  EXPECT_GT(hit.size(), answer.size());
}

// 50 is even, so i % 50 has the parity of i: threads 0 and 2 store the even-numbered names, 1 and
// 3 the odd ones, which makes 50 in the end. Each thread queries only names that the other pair
// stores.
TEST(DnsCache, ConcurrentStoresAndQueries) {
  simpleDnsCache c;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&c, t] {
      for (int i = 0; i < 300; ++i) {
        std::string name = "n" + std::to_string(i % 50) + ".example";
        if ((i + t) % 2 == 0) {
          c.Store(Answer(name, RRType::A, 60));
        } else {
          Bytes hit = c.Query(Query(name));
          if (!hit.empty()) {
            EXPECT_EQ(DecodeMessage(hit).value().answers.size(), 2u);
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(c.size(), 50u);
}

}  // namespace
}  // namespace corvane::dns::cache
