/*
 * Exercises InsertRecord without a sink and with a recording one, then a record shared by three
 * threads. The sink slot is process-wide, so a test that installs a sink has to empty the slot
 * again before the next one runs.
 */
#include "common/stats/proxy_record.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::stats {
namespace {

// Owns its texts, because the sink receives views into temporaries that are gone once the call
// returns.
struct Logged {
  std::string target, tag, dns_request, dns_response;
  std::int64_t start, end, up, down;
  std::int32_t type, qtype, ips;
};

class RecordingSink : public DBService {
 public:
  Result<void> InsertProxyLog(std::string_view target, std::string_view tag, std::int64_t start, std::int64_t end,
                              std::int64_t up, std::int64_t down, std::int32_t type, std::int32_t qtype,
                              std::string_view req, std::string_view resp, std::int32_t ips) override {
    logged.push_back({std::string(target), std::string(tag), std::string(req), std::string(resp), start, end, up, down,
                      type, qtype, ips});
    // Failing on each call shows that InsertRecord carries on regardless of the sink's result.
    return Fail("the sink's own failure is not the flow's");
  }
  std::vector<Logged> logged;
};

TEST(InsertRecord, WithoutASinkOnlyStampsTheEnd) {
  // Holds only while no earlier test has left a sink installed.
  ASSERT_EQ(DefaultDBService(), nullptr);
  ProxyRecord r;
  EXPECT_GT(r.StartTime, 0);
  EXPECT_EQ(r.EndTime, 0);
  InsertRecord(r);
  EXPECT_GE(r.EndTime, r.StartTime);
}

TEST(InsertRecord, HandsEveryFieldToTheSinkIn64Bits) {
  auto sink = std::make_shared<RecordingSink>();
  SetDefaultDBService(sink);
  ProxyRecord r;
  r.SetTarget("tcp:example.com:443");
  r.SetTag("direct");
  constexpr std::int64_t k5GiB = 5LL << 30;
  // Five times 2^30 is 5368709120, beyond 32 bits.
  for (int i = 0; i < 5; ++i) r.AddUploadBytes(1LL << 30);  // a 5 GiB flow does not wrap
  // One byte more than the upload, so swapped counters would show.
  r.AddDownloadBytes(k5GiB + 1);
  r.RecordType = 1;
  r.DNSQueryType = 2;
  r.DNSRequest = "example.com";
  r.DNSResponse = "1.2.3.4,::1";
  r.DNSNumIPs = 2;
  InsertRecord(r);
  // Empties the slot; the local pointer keeps the sink alive for the checks below.
  SetDefaultDBService(nullptr);
  ASSERT_EQ(sink->logged.size(), 1u);
  const Logged& l = sink->logged[0];
  EXPECT_EQ(l.target, "tcp:example.com:443");
  EXPECT_EQ(l.tag, "direct");
  EXPECT_EQ(l.start, r.StartTime);
  EXPECT_EQ(l.end, r.EndTime);
  EXPECT_EQ(l.up, k5GiB);
  EXPECT_EQ(l.down, k5GiB + 1);
  EXPECT_EQ(l.type, 1);
  EXPECT_EQ(l.qtype, 2);
  EXPECT_EQ(l.dns_request, "example.com");
  EXPECT_EQ(l.dns_response, "1.2.3.4,::1");
  EXPECT_EQ(l.ips, 2);
}

// The dispatcher renames the record while the flow's relays count and another task reads it.
TEST(ProxyRecord, TagAndTargetChangeWhileOthersRead) {
  ProxyRecord r;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      r.SetTarget("tcp:host" + std::to_string(i) + ".example:443");
      r.SetTag(i % 2 ? "direct" : "proxy");
    }
    done = true;
  });
  std::thread counter([&] {
    for (int i = 0; i < 2000; ++i) r.AddUploadBytes(3);
  });
  // The body runs at least once, even if the writer has already finished. Target and tag are read
  // under separate locks, so they may come from different rounds.
  do {
    // Every read is one whole value, never a mix of two.
    std::string target = r.Target(), tag = r.Tag();
    ASSERT_TRUE(target.empty() || (target.starts_with("tcp:host") && target.ends_with(".example:443"))) << target;
    ASSERT_TRUE(tag.empty() || tag == "direct" || tag == "proxy") << tag;
  } while (!done.load());
  writer.join();
  counter.join();
  // The last round is i = 1999, and 2000 adds of 3 make 6000 if none is lost.
  EXPECT_EQ(r.Target(), "tcp:host1999.example:443");
  EXPECT_EQ(r.UploadBytes(), 6000);
}

}  // namespace
}  // namespace corvane::stats
