/*
 * Checks that a DNS query over UDP gets its own bytes back as a reply marked truncated, which
 * tells a client to ask again over TCP. The tests first pin the byte-level rewrite, then drive the
 * handler through a connection that records writes and closes, and last go through the
 * registration slot that hands the handler and its executor to other code. That slot is shared by
 * the whole process, so each test that reads it registers its own handler first.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_future.hpp>

#include <vector>

#include "common/dns/test_messages.h"
#include "core/handler.h"
#include "proxy/dnsfallback/truncated_reply.h"
#include "proxy/dnsfallback/udp_handler.h"

namespace corvane::proxy::dnsfallback {
namespace {

using dns::testing::Bytes;
using dns::testing::Hex;
using dns::testing::HexOf;
using dns::testing::ToHex;

core::UDPAddr Addr(const char* ip, unsigned short port) { return {boost::asio::ip::make_address(ip), port}; }

// The rewrite sets QR (0x8000) and TC (0x0200), clears the low four RCODE bits and zeroes the
// answer count in bytes 6 and 7. For example, flags 2df5 become aff0: 2d | 82 = af, and f5 & f0 =
// f0.
TEST(TruncatedReply, ChangesOnlyTheHeaderBitsAndClearsTheAnswerCount) {
  struct Case {
    const char* what;
    std::string query;
    std::string reply;
  };
  const std::string question = "076578616d706c6503636f6d00 00010001";
  const Case cases[] = {
      {"standard query with RD", "1234 0100 0001 0000 0000 0000" + question,
       "1234 8300 0001 0000 0000 0000" + question},
      {"no RD stays without RD", "abcd 0000 0001 0000 0000 0000" + question,
       "abcd 8200 0001 0000 0000 0000" + question},
      {"opcode, AA, RA, Z, AD, CD kept; RCODE cleared", "0001 2d f5 0001 0000 0000 0000" + question,
       "0001 af f0 0001 0000 0000 0000" + question},
      {"counts of other sections and every later byte kept; no answer", "0002 0100 0002 0007 0003 0001 0102030405ff",
       "0002 8300 0002 0000 0003 0001 0102030405ff"},
      {"a bare header", "ffff 0100 0000 0005 0000 0000", "ffff 8300 0000 0000 0000 0000"},
  };
  for (const Case& c : cases) {
    auto reply = TruncatedReply(Hex(c.query));
    ASSERT_TRUE(reply) << c.what;
    EXPECT_EQ(ToHex(*reply), HexOf(c.reply)) << c.what;
  }
  // Eleven bytes are one short of the fixed 12-byte DNS header, the longest input that must be
  // refused; the bare header in the table is the shortest accepted.
  auto short_query = TruncatedReply(Bytes(11, std::byte{0}));
  ASSERT_FALSE(short_query);
  EXPECT_EQ(short_query.error().text(), "Received malformed DNS query");
}

// Records what the handler writes back; the bridge's own flows are tested with the bridge.
class RecordingConn final : public core::UDPConn {
 public:
  Result<void> Close() override {
    ++closes;
    return Ok();
  }
  core::UDPAddr LocalAddr() const override { return Addr("10.255.0.2", 40000); }
  Result<std::size_t> WriteFrom(std::span<const std::byte> data, const core::UDPAddr& source) override {
    // A failing write returns before it is recorded, so `writes` holds successful replies only.
    if (fail_with) return Fail(*fail_with);
    writes.push_back({Bytes(data.begin(), data.end()), source});
    return data.size();
  }
  std::vector<std::pair<Bytes, core::UDPAddr>> writes;
  std::optional<std::string> fail_with;
  int closes = 0;
};

// Runs Connect to its end on a private io_context. run() returns once the coroutine has finished,
// so get() doesn't block, and `h`, held by reference in the call, isn't used after the return.
Result<void> RunConnect(udpHandler& h, const core::UDPAddr& target) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, h.Connect(std::make_shared<RecordingConn>(), target), boost::asio::use_future);
  io.run();
  return done.get();
}

TEST(DnsFallbackHandler, AcceptsOnlyFlowsToPort53) {
  udpHandler h;
  EXPECT_TRUE(RunConnect(h, Addr("192.0.2.53", 53)));
  EXPECT_TRUE(RunConnect(h, Addr("2001:db8::53", 53)));
  auto refused = RunConnect(h, Addr("192.0.2.53", 443));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Cannot handle non-DNS packet");
}

TEST(DnsFallbackHandler, AnswersFromTheAskedAddressOrPassesTheWriteErrorOn) {
  udpHandler h;
  auto conn = std::make_shared<RecordingConn>();
  // ReceiveTo takes a pointer to the base type, while `conn` keeps the derived type so the test
  // can read the records.
  std::shared_ptr<core::UDPConn> as_conn = conn;
  Bytes query = dns::testing::Query("www.example.com");
  ASSERT_TRUE(h.ReceiveTo(as_conn, query, Addr("192.0.2.53", 53)));
  ASSERT_EQ(conn->writes.size(), 1u);
  EXPECT_EQ(conn->writes[0].first, TruncatedReply(query).value());
  EXPECT_EQ(conn->writes[0].second, Addr("192.0.2.53", 53));
  EXPECT_EQ(conn->closes, 1) << "the flow is closed once its reply is written";

  auto malformed = h.ReceiveTo(as_conn, Bytes(11, std::byte{0}), Addr("192.0.2.53", 53));
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().text(), "Received malformed DNS query");
  EXPECT_EQ(conn->writes.size(), 1u);

  conn->fail_with = "connection closed";
  auto failed = h.ReceiveTo(as_conn, query, Addr("192.0.2.53", 53));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "connection closed");
  // Still one close, from the first query: neither the malformed query nor the failed write closed
  // the flow.
  EXPECT_EQ(conn->closes, 1);
}

TEST(TruncatedReply, IsAWellFormedMessageWithTheQueryEdnsRecordLeftInPlace) {
  // A query as dig sends it: one question and an EDNS OPT record in the additional section.
  dns::Message query;
  query.header.id = 0x4242;
  query.header.flags = dns::Header::kRD;
  query.questions.push_back({dns::testing::N("example.com"), dns::RRType::A, dns::RRClass::IN});
  dns::Record opt;
  opt.name = dns::testing::N(".");
  // Type 41 is OPT, which reuses the class field for the sender's UDP payload size, here 1232,
  // hence the casts.
  opt.type = static_cast<dns::RRType>(41);
  opt.klass = static_cast<dns::RRClass>(1232);
  query.additionals.push_back(opt);
  auto reply = TruncatedReply(dns::EncodeMessage(query).value());
  ASSERT_TRUE(reply);
  auto decoded = dns::DecodeMessage(*reply);
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(decoded->header.id, 0x4242);
  EXPECT_EQ(decoded->questions.size(), 1u);
  EXPECT_TRUE(decoded->answers.empty());
  ASSERT_EQ(decoded->additionals.size(), 1u);
  EXPECT_EQ(static_cast<int>(decoded->additionals[0].type), 41);
}

// Differs from udpHandler in type, which is what lets the dynamic_cast below tell a replaced
// registration from one left in place.
class OtherHandler final : public core::UDPConnHandler {
 public:
  boost::asio::awaitable<Result<void>> Connect(std::shared_ptr<core::UDPConn>, core::UDPAddr) override {
    co_return Ok();
  }
  Result<void> ReceiveTo(const std::shared_ptr<core::UDPConn>&, std::span<const std::byte>,
                         const core::UDPAddr&) override {
    return Ok();
  }
};

TEST(DnsFallbackHandler, SetUpReplacesTheRegisteredUdpHandler) {
  corvane::exec::Loop loop;
  core::RegisterUDPConnHandler(std::make_shared<OtherHandler>(), loop.executor());
  // Must come second: registering over an occupied slot is the case under test. The loop is never
  // started, as only its executor is compared.
  RegisterDnsFallback(loop.executor());
  EXPECT_NE(dynamic_cast<udpHandler*>(core::udpConnHandler().handler.get()), nullptr);
  EXPECT_TRUE(*core::udpConnHandler().executor == loop.executor());
}

TEST(DnsFallbackHandler, ConnectRunsOnTheLoopTheModuleGivesIt) {
  // The module registers the handler with the stack loop; the bridge then starts each Connect
  // there.
  corvane::exec::Loop loop;
  // Unlike RunConnect, nothing here calls run(), so the loop has to be running before done.get()
  // waits on the coroutine, or the wait would not end.
  loop.Start();
  RegisterDnsFallback(loop.executor());
  const auto& slot = core::udpConnHandler();
  auto done = boost::asio::co_spawn(slot.executor->get(),
                                    slot.handler->Connect(std::make_shared<RecordingConn>(), Addr("192.0.2.53", 53)),
                                    boost::asio::use_future);
  EXPECT_TRUE(done.get());
}

}  // namespace
}  // namespace corvane::proxy::dnsfallback
