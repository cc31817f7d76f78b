// The response receiver fed a server's response (header, chunks, end) in reads of every size:
// payloads come out whole and in order, nothing is held between chunks, an end or a failure is
// seen where it lies.
#include "engine/proxy/trellin/response_receiver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/common/crypto/aes_cfb.h"
#include "engine/proxy/trellin/session.h"

namespace ondrix::proxy::trellin {
namespace {

namespace buf = common::buf;

struct Wire {
  std::vector<uint8_t> bytes;
  std::vector<std::string> payloads;
  std::vector<size_t> boundaries;  // where the header and each chunk end
};

// What a server sends: the response header under CFB (response key and IV), then the payloads
// as chunks of the body encoding under the response key and IV, then the end chunk.
Wire ServerResponse(const ClientSession& cs, SecurityType security, uint8_t option, TransferType t,
                    const std::vector<size_t>& sizes, uint8_t v) {
  Wire w;
  w.bytes = {v, 0, 0, 0};
  common::crypto::AesCfbStream cfb(cs.responseBodyKey, cs.responseBodyIV,
                                   common::crypto::AesCfbStream::Direction::Encrypt);
  cfb.Process(w.bytes);
  w.boundaries.push_back(w.bytes.size());
  auto writer = NewBodyWriter(security, option, t, cs.responseBodyKey, cs.responseBodyIV);
  EXPECT_TRUE(writer);
  for (size_t size : sizes) {
    std::string p(size, '\0');
    for (size_t i = 0; i < size; ++i) p[i] = static_cast<char>((i * 7 + size) & 0xff);
    // A stream payload larger than a chunk is cut the way the writer's caller cuts it.
    const size_t piece = t == TransferType::Stream ? (*writer)->MaxPayload() : size;
    for (size_t at = 0; at < size; at += piece) {
      const size_t len = std::min(piece, size - at);
      std::vector<uint8_t> out((*writer)->MaxEncodedSize(len));
      auto n = (*writer)->Seal(std::span(reinterpret_cast<const uint8_t*>(p.data()) + at, len), out);
      EXPECT_TRUE(n);
      w.bytes.insert(w.bytes.end(), out.begin(), out.begin() + static_cast<long>(*n));
      w.boundaries.push_back(w.bytes.size());
    }
    w.payloads.push_back(std::move(p));
  }
  std::vector<uint8_t> end(256);
  auto n = (*writer)->SealEnd(end);
  EXPECT_TRUE(n);
  w.bytes.insert(w.bytes.end(), end.begin(), end.begin() + static_cast<long>(*n));
  w.boundaries.push_back(w.bytes.size());
  return w;
}

struct Received {
  std::vector<std::string> payloads;  // one per buffer handed out
  bool header = false;
  std::optional<std::string> error;
  int held_at_boundaries = 0;  // buffers held summed over the reads that ended on a boundary
  int boundaries_hit = 0;
};

// Feeds `wire` to `r` in reads of at most `step` bytes, as a socket read would fill the regions.
Received Feed(ResponseReceiver& r, const Wire& wire, size_t step) {
  Received got;
  size_t at = 0;
  while (at < wire.bytes.size() && !got.error && !r.Ended()) {
    ResponseReceiver::Regions regions = r.Space();
    size_t budget = std::min(step, wire.bytes.size() - at), n = 0;
    for (auto region : regions) {
      size_t k = std::min(budget - n, region.size());
      std::memcpy(region.data(), wire.bytes.data() + at + n, k);
      n += k;
    }
    r.Received(n);
    at += n;
    for (bool more = true; more && !got.error;) {
      buf::MultiBuffer out;
      auto d = r.Drain(out);
      for (auto& b : out) {
        auto bytes = std::as_const(*b).Bytes();
        got.payloads.emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      }
      buf::ReleaseMulti(out);
      if (!d) {
        got.error = d.error().text();
        break;
      }
      got.header = got.header || d->header.has_value();
      more = d->more;
    }
    if (!got.error && std::find(wire.boundaries.begin(), wire.boundaries.end(), at) != wire.boundaries.end()) {
      ++got.boundaries_hit;
      got.held_at_boundaries += r.Held();
      EXPECT_FALSE(r.Mid()) << "at " << at;
    }
  }
  return got;
}

struct ReceiverCase {
  const char* name;
  SecurityType security;
  uint8_t option;
  TransferType transfer;
};

class TrellinResponseReceiver : public ::testing::TestWithParam<ReceiverCase> {};

TEST_P(TrellinResponseReceiver, PayloadsWholeInAnyReadsAndNothingHeldBetweenChunks) {
  const ReceiverCase& c = GetParam();
  const ClientSession cs = NewClientSession();
  const std::vector<size_t> sizes = {1, 100, 8192, 8193, 30000, 65000, 3};
  const Wire wire = ServerResponse(cs, c.security, c.option, c.transfer, sizes, cs.responseHeader);
  std::string want;
  for (const auto& p : wire.payloads) want += p;
  for (size_t step : {size_t{1}, size_t{7}, size_t{4096}, size_t{70000}, wire.bytes.size()}) {
    ResponseReceiver r(cs, c.security, c.option, c.transfer);
    Received got = Feed(r, wire, step);
    ASSERT_FALSE(got.error) << step << ": " << *got.error;
    EXPECT_TRUE(got.header) << step;
    EXPECT_TRUE(r.Ended()) << step;
    EXPECT_EQ(r.Held(), 0) << step;
    EXPECT_GT(got.boundaries_hit, 0) << step;
    EXPECT_EQ(got.held_at_boundaries, 0) << step;
    if (c.transfer == TransferType::Packet) {
      EXPECT_EQ(got.payloads, wire.payloads) << step;  // one buffer per datagram, none merged or split
    } else {
      std::string all;
      for (const auto& p : got.payloads) all += p;
      EXPECT_EQ(all, want) << step;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Securities, TrellinResponseReceiver,
    ::testing::Values(ReceiverCase{"Aes128Gcm", security::AES128_GCM, 0x0D, TransferType::Stream},
                      ReceiverCase{"Aes128GcmPacket", security::AES128_GCM, 0x0D, TransferType::Packet},
                      ReceiverCase{"Chacha20Poly1305", security::CHACHA20_POLY1305, 0x0D, TransferType::Stream},
                      ReceiverCase{"NoneMasked", security::NONE, 0x05, TransferType::Stream},
                      ReceiverCase{"NonePacket", security::NONE, 0x0D, TransferType::Packet}),
    [](const auto& info) { return std::string(info.param.name); });

// Where the bytes stop decides what the caller may make of the connection's end: inside the
// header or a chunk the stream was cut, between chunks it may just be slow. A wrong V fails with
// the header's error, a garbled chunk with the AEAD's.
TEST(TrellinResponseReceiver, StopsAndFailuresWhereTheyLie) {
  const ClientSession cs = NewClientSession();
  const Wire wire = ServerResponse(cs, security::AES128_GCM, 0x0D, TransferType::Stream, {500, 500},
                                   cs.responseHeader);
  struct Cut {
    size_t at;
    bool header;
    bool mid;
    size_t payloads;
  };
  for (Cut cut : {Cut{0, false, false, 0}, Cut{2, false, true, 0}, Cut{wire.boundaries[0], true, false, 0},
                  Cut{wire.boundaries[0] + 1, true, true, 0}, Cut{wire.boundaries[1] - 1, true, true, 0},
                  Cut{wire.boundaries[1], true, false, 1}, Cut{wire.boundaries[2] - 3, true, true, 1}}) {
    Wire part = wire;
    part.bytes.resize(cut.at);
    ResponseReceiver r(cs, security::AES128_GCM, 0x0D, TransferType::Stream);
    Received got = Feed(r, part, 4096);
    EXPECT_FALSE(got.error) << cut.at;
    EXPECT_EQ(r.HeaderRead(), cut.header) << cut.at;
    EXPECT_EQ(r.Mid(), cut.mid) << cut.at;
    EXPECT_EQ(got.payloads.size(), cut.payloads) << cut.at;
    EXPECT_FALSE(r.Ended()) << cut.at;
  }

  const Wire wrong = ServerResponse(cs, security::AES128_GCM, 0x0D, TransferType::Stream, {10},
                                    static_cast<uint8_t>(cs.responseHeader + 1));
  ResponseReceiver r(cs, security::AES128_GCM, 0x0D, TransferType::Stream);
  Received got = Feed(r, wrong, 4096);
  ASSERT_TRUE(got.error);
  EXPECT_NE(got.error->find("unexpected response header"), std::string::npos) << *got.error;

  Wire garbled = wire;
  garbled.bytes[wire.boundaries[0] + 10] ^= 0x40;
  ResponseReceiver g(cs, security::AES128_GCM, 0x0D, TransferType::Stream);
  got = Feed(g, garbled, 4096);
  ASSERT_TRUE(got.error);
  EXPECT_TRUE(got.payloads.empty());
}

}  // namespace
}  // namespace ondrix::proxy::trellin
