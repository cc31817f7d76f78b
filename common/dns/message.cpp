/*
 * Converts between wire bytes and a Message that owns its data. Decoding walks the parser through
 * the questions and then the records, expands names inside record data, and sorts records by
 * section; the first error drops the whole message. Encoding goes the other way and takes the
 * section counts from the vectors.
 */
#include "common/dns/message.h"

#include <algorithm>
#include <limits>

#include "common/dns/writer.h"

namespace corvane::dns {
namespace {

Result<Record> to_record(const RecordView& rr, std::span<const std::byte> msg) {
  Record r;
  r.name = rr.name;
  r.type = rr.type;
  r.klass = rr.klass;
  r.ttl = rr.ttl;
  // Record data may hold pointers into msg, so it is expanded here, while msg is at hand; the
  // Record can then outlive the buffer.
  CORVANE_TRY(data, ExpandRData(rr, msg));
  r.data = std::move(data);
  return r;
}

Result<void> encode_record(const Record& r, WireWriter& w) {
  // The length field has 16 bits; a longer size would wrap in the cast below, 65536 becoming 0.
  // Checking first also means a refused record writes nothing.
  if (r.data.size() > std::numeric_limits<std::uint16_t>::max()) {
    return Fail("record data longer than 65535 bytes");
  }
  w.name(r.name);
  w.u16(static_cast<std::uint16_t>(r.type));
  w.u16(static_cast<std::uint16_t>(r.klass));
  w.u32(r.ttl);
  w.u16(static_cast<std::uint16_t>(r.data.size()));
  w.bytes(r.data);
  return Ok();
}

}  // namespace

namespace {

Record addressRecord(const Name& name, RRType type, std::uint32_t ttl, std::span<const std::byte> ip) {
  Record r;
  r.name = name;
  r.type = type;
  r.klass = RRClass::IN;
  r.ttl = ttl;
  r.data.assign(ip.begin(), ip.end());
  return r;
}

// The length must match as well as the type, so an A record with 5 data bytes gives nullopt and
// the copy always fills the array exactly.
template <std::size_t N>
std::optional<std::array<std::byte, N>> addressOf(const Record& r, RRType type) {
  if (r.type != type || r.data.size() != N) return std::nullopt;
  std::array<std::byte, N> a{};
  std::copy(r.data.begin(), r.data.end(), a.begin());
  return a;
}

}  // namespace

Record Record::MakeA(const Name& name, std::uint32_t ttl, const std::array<std::byte, 4>& ip) {
  return addressRecord(name, RRType::A, ttl, ip);
}

Record Record::MakeAAAA(const Name& name, std::uint32_t ttl, const std::array<std::byte, 16>& ip) {
  return addressRecord(name, RRType::AAAA, ttl, ip);
}

std::optional<std::array<std::byte, 4>> Record::A() const { return addressOf<4>(*this, RRType::A); }

std::optional<std::array<std::byte, 16>> Record::AAAA() const { return addressOf<16>(*this, RRType::AAAA); }

Result<std::vector<std::byte>> ExpandRData(const RecordView& rr, std::span<const std::byte> msg) {
  RDataNames slots{};
  if (!CompressibleRData(rr.type, slots)) {
    return std::vector<std::byte>(rr.rdata.begin(), rr.rdata.end());
  }
  if (rr.rdata.size() < slots.prefix_bytes) return Fail("truncated record data");
  std::vector<std::byte> out(rr.rdata.begin(), rr.rdata.begin() + slots.prefix_bytes);
  // Counted from the start of msg, not of the data, because compression pointers are too: data at
  // 40 with a 2-byte prefix puts the first name at 42.
  std::size_t at = rr.rdata_offset + slots.prefix_bytes;
  for (int i = 0; i < slots.names; ++i) {
    CORVANE_TRY(name, ReadRDataName(rr, msg, at));
    auto wire = name.wire();
    out.insert(out.end(), wire.begin(), wire.end());
  }
  // What follows the last name is copied as it is. This relies on `at` having moved past the names
  // and not beyond `end`.
  std::size_t end = rr.rdata_offset + rr.rdata.size();
  out.insert(out.end(), msg.begin() + at, msg.begin() + end);
  return out;
}

Result<Message> DecodeMessage(std::span<const std::byte> msg) {
  CORVANE_TRY(parser, Parser::Start(msg));
  Message m;
  m.header = parser.header();
  // The count is only the sender's claim, so a bare header announcing 65535 questions reserves
  // room for 16; the vector still grows if more really arrive.
  m.questions.reserve(std::min<std::size_t>(m.header.qdcount, 16));
  while (parser.section() == Section::Question) {
    CORVANE_TRY(q, parser.NextQuestion());
    m.questions.push_back(q);
  }
  while (parser.section() != Section::End) {
    CORVANE_TRY(rr, parser.NextRecord());
    CORVANE_TRY(record, to_record(rr, msg));
    switch (rr.section) {
      case Section::Answer: m.answers.push_back(std::move(record)); break;
      case Section::Authority: m.authorities.push_back(std::move(record)); break;
      default: m.additionals.push_back(std::move(record)); break;
    }
  }
  return m;
}

Result<void> EncodeMessage(const Message& m, std::vector<std::byte>& out) {
  constexpr std::size_t kMaxCount = std::numeric_limits<std::uint16_t>::max();
  if (m.questions.size() > kMaxCount || m.answers.size() > kMaxCount || m.authorities.size() > kMaxCount ||
      m.additionals.size() > kMaxCount) {
    return Fail("more than 65535 items in a section");
  }
  // The counts in m.header are ignored: a message decoded with three answers and left with two is
  // written with ancount 2. Working on a copy keeps m unchanged.
  Header h = m.header;
  h.qdcount = static_cast<std::uint16_t>(m.questions.size());
  h.ancount = static_cast<std::uint16_t>(m.answers.size());
  h.nscount = static_cast<std::uint16_t>(m.authorities.size());
  h.arcount = static_cast<std::uint16_t>(m.additionals.size());
  // A section that is too large fails before this and leaves `out` as it was; a record refused
  // later does not, so callers must not use `out` after an error.
  out.clear();
  WireWriter w(out);
  w.header(h);
  for (const Question& q : m.questions) {
    w.name(q.name);
    w.u16(static_cast<std::uint16_t>(q.type));
    w.u16(static_cast<std::uint16_t>(q.klass));
  }
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
    for (const Record& r : *section) {
      auto ok = encode_record(r, w);
      if (!ok) return ok;
    }
  }
  return Ok();
}

Result<std::vector<std::byte>> EncodeMessage(const Message& m) {
  std::vector<std::byte> out;
  // A starting capacity, not a limit; longer messages make the vector grow.
  out.reserve(512);
  auto ok = EncodeMessage(m, out);
  if (!ok) return Fail(ok.take_error());
  return out;
}

}  // namespace corvane::dns
