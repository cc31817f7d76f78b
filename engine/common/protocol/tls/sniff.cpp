/*
 * Parses a ClientHello by narrowing a span step by step, checking each length before the bytes
 * behind it are touched. SniffTLS checks the record header and waits for the whole record,
 * ReadClientHello skips to the extensions, and ReadServerName takes the host name. ErrNoClue asks
 * for more data, while the other two errors reject what was read.
 */
#include "engine/common/protocol/tls/sniff.h"

#include <cstdint>

#include "engine/common/common.h"

namespace ondrix::common::protocol::tls {
namespace {

constexpr uint8_t kHandshakeRecord = 22;
constexpr uint16_t kServerNameExtension = 0;
constexpr uint8_t kHostNameType = 0;

// Big-endian, as TLS sends numbers: 01 02 gives 258. The caller must make sure two bytes are
// there.
uint16_t Be16(std::span<const std::byte> b) {
  return static_cast<uint16_t>((std::to_integer<uint16_t>(b[0]) << 8) | std::to_integer<uint16_t>(b[1]));
}

// These return the bare failure, so functions with different result types can share them.
corvane::Unexpected<corvane::Error> NoClue() { return corvane::Fail(ErrNoClue()); }
corvane::Unexpected<corvane::Error> NotHello() { return corvane::Fail(errNotClientHello()); }

// The host name entry of a server-name extension body; false when it names none.
corvane::Result<bool> ReadServerName(std::span<const std::byte> ext, SniffHeader& h) {
  // The name list must fill the extension exactly: a body of 21 bytes has to announce 19.
  if (ext.size() < 2 || Be16(ext) != ext.size() - 2) return NotHello();
  ext = ext.subspan(2);
  while (!ext.empty()) {
    if (ext.size() < 3) return NotHello();
    uint8_t name_type = std::to_integer<uint8_t>(ext[0]);
    uint16_t name_len = Be16(ext.subspan(1));
    ext = ext.subspan(3);
    if (ext.size() < name_len) return NotHello();
    if (name_type == kHostNameType) {
      std::string name(reinterpret_cast<const char*>(ext.data()), name_len);
      // A name written with a trailing dot is rejected, not trimmed.
      if (name.ends_with('.')) return NotHello();
      h.domain = std::move(name);
      return true;
    }
    // Entries of other types are stepped over, and the search goes on.
    ext = ext.subspan(name_len);
  }
  return false;
}

}  // namespace

const corvane::Error& errNotTLS() {
  // Each error function has its own static, so the two kinds have different addresses although
  // both hold 0.
  static const char kKind = 0;
  static const corvane::Error e = corvane::Error("not TLS header").with_kind(&kKind);
  return e;
}

const corvane::Error& errNotClientHello() {
  static const char kKind = 0;
  static const corvane::Error e = corvane::Error("not client hello").with_kind(&kKind);
  return e;
}

corvane::Result<void> ReadClientHello(std::span<const std::byte> data, SniffHeader& h) {
  // Handshake type, length, version and random come first: 38 bytes, then the session ID.
  if (data.size() < 42) return NoClue();
  size_t session_id_len = std::to_integer<uint8_t>(data[38]);
  if (session_id_len > 32 || data.size() < 39 + session_id_len) return NoClue();
  // Skips the 38 fixed bytes, the length byte and the ID; with a 32-byte ID the cipher suites
  // start at offset 71.
  data = data.subspan(39 + session_id_len);

  if (data.size() < 2) return NoClue();
  size_t cipher_len = Be16(data);
  // A cipher suite takes two bytes, so an odd length cannot be a valid list.
  if (cipher_len % 2 == 1 || data.size() < 2 + cipher_len) return NotHello();
  data = data.subspan(2 + cipher_len);

  if (data.empty()) return NoClue();
  size_t compression_len = std::to_integer<uint8_t>(data[0]);
  if (data.size() < 1 + compression_len) return NoClue();
  data = data.subspan(1 + compression_len);

  if (data.size() < 2) return NotHello();
  size_t extensions_len = Be16(data);
  data = data.subspan(2);
  // The extensions must end exactly where the record does, so both missing and surplus bytes are
  // refused.
  if (extensions_len != data.size()) return NotHello();

  while (!data.empty()) {
    if (data.size() < 4) return NotHello();
    uint16_t type = Be16(data);
    size_t len = Be16(data.subspan(2));
    data = data.subspan(4);
    if (data.size() < len) return NotHello();
    if (type == kServerNameExtension) {
      CORVANE_TRY(found, ReadServerName(data.first(len), h));
      // Found means an entry was present, even if its name is empty.
      if (found) return corvane::Ok();
    }
    data = data.subspan(len);
  }
  // A hello that parses but names no host also ends here.
  return corvane::Fail(errNotTLS());
}

corvane::Result<SniffHeader> SniffTLS(std::span<const std::byte> b) {
  if (b.size() < 5) return NoClue();
  if (std::to_integer<uint8_t>(b[0]) != kHandshakeRecord || std::to_integer<uint8_t>(b[1]) != 3) {
    return corvane::Fail(errNotTLS());
  }
  size_t record_len = Be16(b.subspan(3));
  if (b.size() < 5 + record_len) return NoClue();
  SniffHeader h;
  // Only this record's bytes are passed on; whatever follows it in the input is ignored.
  if (auto r = ReadClientHello(b.subspan(5, record_len), h); !r) return corvane::Fail(r.take_error());
  return h;
}

}  // namespace ondrix::common::protocol::tls
