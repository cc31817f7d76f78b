/*
 * Checks the counting writers against real pipes: bytes or packets are written through a wrapper,
 * then the session's counters and the pipe's reading end are compared with what went in. RunSync
 * drives each awaitable to its result, so the steps run one after another and the totals are
 * exact.
 */
#include "common/stats/size_writer.h"

#include <gtest/gtest.h>

#include "common/dns/test_messages.h"
#include "engine/common/buf/test_util.h"
#include "engine/transport/pipe/pipe.h"

namespace corvane::stats {
namespace {

namespace pipe = ondrix::transport::pipe;
using buf::testing::RunSync;
using namespace std::chrono_literals;

buf::MultiBuffer Chunk(std::string_view s) {
  buf::MultiBuffer mb;
  buf::MergeBytes(mb, std::as_bytes(std::span(s)));
  return mb;
}

buf::BufferPtr Packet(std::span<const std::byte> bytes) {
  buf::BufferPtr b = buf::New();
  b->Write(bytes);
  return b;
}

std::shared_ptr<Session> NewSession() {
  return std::make_shared<Session>(std::vector<std::string>{"dig"}, "udp", "10.0.0.2:5353", "10.0.0.1:53", "");
}

TEST(SizeWriters, CountEachDirectionAndStampTheFirstChunk) {
  auto session = NewSession();
  auto [req_r, req_w] = pipe::New();
  auto [resp_r, resp_w] = pipe::New();
  InboundSizeWriter up(req_w, session);
  OutboundSizeWriter down(resp_w, session);

  ASSERT_TRUE(RunSync(up.WriteMultiBuffer(Chunk("hello"))));
  ASSERT_TRUE(RunSync(up.WriteMultiBuffer(Chunk(std::string(70000, 'x')))));  // two buffers, one add
  // 5 + 70000 bytes; the upload side must leave the first-chunk stamp unset, which the next two
  // checks confirm.
  EXPECT_EQ(session->UploadBytes(), 70005);
  EXPECT_FALSE(session->FirstChunkReceived());
  EXPECT_EQ(session->Values().FirstChunkReceive, Time{});

  Time before = Clock::now();
  ASSERT_TRUE(RunSync(down.WriteMultiBuffer(Chunk("abc"))));
  EXPECT_TRUE(session->FirstChunkReceived());
  Time first = session->FirstChunkReceive();
  EXPECT_GE(first, before);
  // The length 2 leaves out the literal's terminating zero, so the download total is 3 + 2 = 5.
  // Packets feed the same counter as stream writes.
  ASSERT_TRUE(RunSync(down.WritePacket(Packet(std::as_bytes(std::span("de", 2))), std::nullopt)));
  EXPECT_EQ(session->FirstChunkReceive(), first);  // only the first chunk stamps
  EXPECT_EQ(session->DownloadBytes(), 5);

  // The bytes arrive unchanged behind the counters.
  buf::ReadResult got = RunSync(req_r->ReadMultiBuffer());
  EXPECT_EQ(buf::Len(got.mb), 70005);
  EXPECT_EQ(buf::String(RunSync(resp_r->ReadMultiBuffer()).mb), "abc");
}

TEST(SizeWriters, DNSQueryToPort53NamesItselfInExtra) {
  auto session = NewSession();
  auto [r, w] = pipe::New();
  InboundSizeWriter up(w, session);
  auto query = dns::testing::Query("example.com.");
  buf::UDPAddr resolver(boost::asio::ip::make_address("10.0.0.1"), 53);
  // Same address as the resolver, so only the port decides whether the payload is parsed.
  buf::UDPAddr other(boost::asio::ip::make_address("10.0.0.1"), 5353);

  ASSERT_TRUE(RunSync(up.WritePacket(Packet(query), other)));
  EXPECT_EQ(session->Extra(), "");  // not port 53
  // Two bytes are too short for a DNS header: Extra stays empty, but the packet is still counted
  // and forwarded.
  ASSERT_TRUE(RunSync(up.WritePacket(Packet(dns::testing::Hex("0102")), resolver)));
  EXPECT_EQ(session->Extra(), "");  // not a query
  ASSERT_TRUE(RunSync(up.WritePacket(Packet(query), resolver)));
  // The name is shown without the trailing dot of the query.
  EXPECT_EQ(session->Extra(), "TypeA:example.com");
  ASSERT_TRUE(RunSync(up.WritePacket(Packet(dns::testing::Query("example.org.", dns::RRType::AAAA)), resolver)));
  // A later query replaces the earlier text.
  EXPECT_EQ(session->Extra(), "TypeAAAA:example.org");
  // Four packets: the first query twice, the 2 odd bytes, and the AAAA query, which is as long as
  // the first because "example.org." and "example.com." have equal length.
  EXPECT_EQ(session->UploadBytes(), static_cast<std::int64_t>(2 * query.size() + 2 + query.size()));
  // The first packet written comes out first, with its destination intact.
  EXPECT_EQ(RunSync(r->ReadPacket()).addr, other);
}

TEST(SizeWriters, CloseAndInterruptReachThePipe) {
  auto session = NewSession();
  {
    auto [r, w] = pipe::New();
    InboundSizeWriter up(w, session);
    ASSERT_TRUE(up.Close());
    EXPECT_TRUE(RunSync(r->ReadMultiBuffer()).err->is(buf::ErrEOF()));  // end of stream, as without the wrapper
  }
  {
    auto [r, w] = pipe::New();
    OutboundSizeWriter down(w, session);
    down.Interrupt();
    // An interrupted pipe reports a closed pipe to its reader, where a closed one above reports
    // end of stream.
    EXPECT_TRUE(RunSync(r->ReadMultiBuffer()).err->is(pipe::ErrClosedPipe()));
    // The wrapper returns the inner writer's error unchanged for a write after the interrupt.
    auto late = RunSync(down.WriteMultiBuffer(Chunk("late")));
    ASSERT_FALSE(late);
    EXPECT_TRUE(late.error().is(pipe::ErrClosedPipe()));
  }
}

}  // namespace
}  // namespace corvane::stats
