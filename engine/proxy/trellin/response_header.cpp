/*
 * Decodes a server's response header in at most two steps: four fixed bytes, then, if they
 * announce one, a command of up to 255 bytes. Need tells the caller how much to supply and Consume
 * decrypts it with one running CFB stream, so the pieces must come in wire order.
 */
#include "engine/proxy/trellin/response_header.h"

#include <string>

#include "engine/common/crypto/fnv.h"
#include "engine/common/errors/errors.h"

namespace ondrix::proxy::trellin {

namespace {

constexpr common::errors::Module newError{"proxy/trellin/encoding"};

uint16_t Uint16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

corvane::Result<CommandSwitchAccount> UnmarshalCommand(uint8_t id, std::span<const uint8_t> data) {
  // At least one byte must follow the four-byte check value, which makes the read of data[0] below
  // valid.
  if (data.size() <= 4) return corvane::Fail(newError("insufficient length"));
  uint32_t want = static_cast<uint32_t>(data[0]) << 24 | static_cast<uint32_t>(data[1]) << 16 |
                  static_cast<uint32_t>(data[2]) << 8 | data[3];
  data = data.subspan(4);
  // Checked before the id, so a damaged command reads as "invalid auth" even when its id is
  // unknown.
  if (common::crypto::Fnv1a(data) != want) return corvane::Fail(newError("invalid auth"));
  if (id != kCommandSwitchAccount) return corvane::Fail(newError("Unknown command."));

  auto shortfall = [] { return corvane::Fail(newError("insufficient length.")); };
  CommandSwitchAccount c;
  size_t h = data[0];
  // 23 is the host length byte, port 2, ID 16, AlterIds 2, Level 1 and ValidMin 1. With h = 4, 27
  // bytes are needed; extra bytes are ignored.
  if (data.size() < h + 23) return shortfall();
  if (h > 0) {
    std::string host(reinterpret_cast<const char*>(data.data() + 1), h);
    c.Host = common::net::ParseAddress(host);
  }
  const uint8_t* p = data.data() + 1 + h;
  c.Port = common::net::Port(Uint16(p));
  std::copy_n(p + 2, 16, c.ID.bytes.begin());
  c.AlterIds = Uint16(p + 18);
  c.Level = p[20];
  c.ValidMin = p[21];
  return c;
}

ResponseHeaderDecoder::ResponseHeaderDecoder(const ClientSession& s)
    : cfb_(std::make_unique<common::crypto::AesCfbStream>(s.responseBodyKey, s.responseBodyIV,
                                                          common::crypto::AesCfbStream::Direction::Decrypt)),
      expected_(s.responseHeader) {}

corvane::Result<std::optional<ResponseHeader>> ResponseHeaderDecoder::Consume(std::span<uint8_t> bytes) {
  // A wrong size, or a call after the header is complete or refused, is a caller's mistake and not
  // a wire error.
  if (need_ == 0 || bytes.size() != need_) common::errors::Panic("response header decoder fed the wrong size");
  cfb_->Process(bytes);
  // Zero means the fixed part is still due; a second step happens only with a nonzero id.
  if (commandID_ == 0) {
    if (bytes[0] != expected_) {
      need_ = 0;
      return corvane::Fail(newError("unexpected response header. Expecting ", static_cast<int>(expected_),
                                    " but actually ", static_cast<int>(bytes[0])));
    }
    header_.Option = bytes[1];
    commandID_ = bytes[2];
    size_t length = bytes[3];
    // A zero id or a zero length completes the header here, without a command.
    if (commandID_ != 0 && length > 0) {
      need_ = length;
      return std::optional<ResponseHeader>();
    }
  } else {
    // An undecodable command is ignored: the header then carries none.
    if (auto c = UnmarshalCommand(commandID_, bytes)) header_.Command = std::move(*c);
  }
  need_ = 0;
  return std::optional<ResponseHeader>(std::move(header_));
}

}  // namespace ondrix::proxy::trellin
