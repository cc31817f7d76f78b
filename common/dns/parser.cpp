/*
 * Walks a DNS message item by item, using the header counts to tell which section comes next.
 * Start reads the header, then questions must be consumed before NextRecord gives out records.
 * Each read works on a local offset and moves the parser forward only once the item has been
 * checked, so a failed read leaves it where it was. Record data is handed out as a view, after
 * check_rdata has compared its shape with the record type.
 */
#include "common/dns/parser.h"

#include <algorithm>

namespace corvane::dns {
namespace {

// Needs rdata and rdata_offset set, since names are read from the whole message at absolute
// offsets.
Result<void> check_rdata(const RecordView& rr, std::span<const std::byte> msg) {
  switch (rr.type) {
    case RRType::A:
      if (rr.rdata.size() != 4) return Fail("bad A record length");
      return Ok();
    case RRType::AAAA:
      if (rr.rdata.size() != 16) return Fail("bad AAAA record length");
      return Ok();
    case RRType::OPT: {
      std::size_t at = 0;
      while (at < rr.rdata.size()) {
        if (at + 4 > rr.rdata.size()) return Fail("truncated EDNS option");
        // An option is a 2-byte code, a 2-byte length and the data. With 000a0004 0102 the length
        // is 4 but 2 bytes remain, so 4 + 4 > 6 fails. Empty data passes, as options may be
        // absent.
        std::size_t n = load_u16(rr.rdata, at + 2);
        if (at + 4 + n > rr.rdata.size()) return Fail("truncated EDNS option");
        at += 4 + n;
      }
      return Ok();
    }
    default: break;
  }
  RDataNames layout{};
  if (!CompressibleRData(rr.type, layout)) return Ok();  // opaque data
  if (rr.rdata.size() < static_cast<std::size_t>(layout.prefix_bytes)) {
    return Fail("truncated record data");
  }
  std::size_t at = rr.rdata_offset + layout.prefix_bytes;
  for (int i = 0; i < layout.names; ++i) {
    auto name = ReadRDataName(rr, msg, at);
    if (!name) return Fail(name.take_error());
  }
  // The names and fixed parts must fill the data exactly. An SOA with just two root names ends
  // where its data ends, but 20 more bytes are due, so it is refused.
  if (at + layout.suffix_bytes != rr.rdata_offset + rr.rdata.size()) {
    return Fail("bad record data length");
  }
  return Ok();
}

}  // namespace

// layout is written only when the result is true. The numbers are prefix bytes, names and suffix
// bytes: MX has a 2-byte preference before its name, SOA five 32-bit counters after its two.
bool CompressibleRData(RRType type, RDataNames& layout) {
  switch (type) {
    case RRType::NS:
    case RRType::MD:
    case RRType::MF:
    case RRType::CNAME:
    case RRType::MB:
    case RRType::MG:
    case RRType::MR:
    case RRType::PTR: layout = {0, 1, 0}; return true;
    case RRType::MX: layout = {2, 1, 0}; return true;
    case RRType::SOA: layout = {0, 2, 20}; return true;
    case RRType::MINFO: layout = {0, 2, 0}; return true;
    default: return false;
  }
}

Parser::Parser(std::span<const std::byte> msg, const Header& h) : msg_(msg), header_(h) {
  // The order matches the Section values, which section() and NextRecord use as indexes into this
  // array.
  left_ = {h.qdcount, h.ancount, h.nscount, h.arcount};
}

Result<Parser> Parser::Start(std::span<const std::byte> msg) {
  CORVANE_TRY(h, ReadHeader(msg));
  return Parser(msg, h);
}

// Finds the first section with items left and so passes over empty ones: counts of 0, 0, 1, 1 give
// Authority.
Section Parser::section() const {
  for (std::size_t i = 0; i < left_.size(); ++i) {
    if (left_[i] != 0) return static_cast<Section>(i);
  }
  return Section::End;
}

Result<Question> Parser::NextQuestion() {
  if (left_[0] == 0) return Fail("no question left");
  std::size_t at = offset_;
  CORVANE_TRY(name, ReadName(msg_, at));
  if (at + 4 > msg_.size()) return Fail("truncated question");
  Question q;
  q.name = name;
  q.type = static_cast<RRType>(load_u16(msg_, at));
  q.klass = static_cast<RRClass>(load_u16(msg_, at + 2));
  offset_ = at + 4;
  --left_[0];
  return q;
}

Result<void> Parser::SkipQuestions() {
  while (left_[0] != 0) {
    CORVANE_TRY(q, NextQuestion());
    (void)q;
  }
  return Ok();
}

Result<RecordView> Parser::NextRecord() {
  // With questions left, section() would be Question, and a question would be read as a record and
  // counted off the wrong entry.
  if (left_[0] != 0) return Fail("questions not read yet");
  Section s = section();
  if (s == Section::End) return Fail("no record left");
  std::size_t at = offset_;
  CORVANE_TRY(name, ReadName(msg_, at));
  // The fixed part is type (2), class (2), TTL (4) and data length (2).
  if (at + 10 > msg_.size()) return Fail("truncated resource record");
  RecordView rr;
  rr.section = s;
  rr.name = name;
  rr.type = static_cast<RRType>(load_u16(msg_, at));
  rr.klass = static_cast<RRClass>(load_u16(msg_, at + 2));
  rr.ttl = load_u32(msg_, at + 4);
  std::size_t rdlength = load_u16(msg_, at + 8);
  at += 10;
  if (at + rdlength > msg_.size()) return Fail("record data beyond the message");
  rr.rdata = msg_.subspan(at, rdlength);
  rr.rdata_offset = at;
  // Checked before the offset and count move, so a record with bad data is not counted as read.
  auto checked = check_rdata(rr, msg_);
  if (!checked) return Fail(checked.take_error());
  offset_ = at + rdlength;
  --left_[static_cast<std::size_t>(s)];
  return rr;
}

Result<void> Parser::SkipAll() {
  auto q = SkipQuestions();
  if (!q) return q;
  while (section() != Section::End) {
    CORVANE_TRY(rr, NextRecord());
    (void)rr;
  }
  return Ok();
}

// Unlike ReadName, this may leave offset moved when it fails, because the end is compared after
// reading. Only bytes written in place count against the record's end; the target of a pointer may
// lie outside it.
Result<Name> ReadRDataName(const RecordView& rr, std::span<const std::byte> msg, std::size_t& offset) {
  std::size_t end = rr.rdata_offset + rr.rdata.size();
  if (offset >= end) return Fail("truncated record data");
  CORVANE_TRY(name, ReadName(msg, offset));
  if (offset > end) return Fail("name runs past its record data");
  return name;
}

// Copies at most 4 bytes and leaves the rest zero, so shorter data cannot cause a read past its
// end. The record type is not checked here.
std::array<std::byte, 4> RecordA(const RecordView& rr) {
  std::array<std::byte, 4> a{};
  std::copy_n(rr.rdata.begin(), std::min<std::size_t>(4, rr.rdata.size()), a.begin());
  return a;
}

std::array<std::byte, 16> RecordAAAA(const RecordView& rr) {
  std::array<std::byte, 16> a{};
  std::copy_n(rr.rdata.begin(), std::min<std::size_t>(16, rr.rdata.size()), a.begin());
  return a;
}

}  // namespace corvane::dns
