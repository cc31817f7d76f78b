// Zero-allocation reading of a DNS message, one section item at a time.
//
// The parser walks a message held by the caller: names are decompressed into the inline
// storage of Name, record data is a view into the message. Record data of the types whose
// names RFC 1035 lets senders compress (NS, CNAME, SOA, PTR, MX, MINFO and the obsolete mailbox
// types), of A and AAAA, and of OPT is checked while reading, so a message that parses to its
// end is well formed throughout. Bytes after the last counted record are ignored.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/dns/header.h"
#include "common/dns/name.h"
#include "common/result/result.h"

namespace corvane::dns {

enum class Section : std::uint8_t { Question, Answer, Authority, Additional, End };

struct Question {
  Name name;
  RRType type = RRType::A;
  RRClass klass = RRClass::IN;

  bool operator==(const Question&) const = default;
};

struct RecordView {
  Section section = Section::Answer;
  Name name;
  RRType type = RRType::A;
  RRClass klass = RRClass::IN;       // for OPT: the requester's UDP payload size
  std::uint32_t ttl = 0;             // for OPT: extended RCODE, version and flags
  std::span<const std::byte> rdata;  // names inside may point elsewhere in the message
  std::size_t rdata_offset = 0;      // where rdata starts in the message
};

class Parser {
 public:
  // Reads the header of msg; msg must outlive the parser.
  static Result<Parser> Start(std::span<const std::byte> msg);

  const Header& header() const { return header_; }
  std::span<const std::byte> message() const { return msg_; }
  // The section the next item belongs to (End when every counted item has been read).
  Section section() const;
  // Offset of the next unread byte.
  std::size_t offset() const { return offset_; }

  // The next question; only while section() is Question.
  Result<Question> NextQuestion();
  Result<void> SkipQuestions();
  // The next record of the answer, authority or additional section, in that order.
  Result<RecordView> NextRecord();
  // Reads every remaining item: success means the rest of the message is well formed.
  Result<void> SkipAll();

 private:
  Parser(std::span<const std::byte> msg, const Header& h);

  std::span<const std::byte> msg_;
  Header header_;
  std::size_t offset_ = kHeaderLength;
  std::array<std::uint16_t, 4> left_{};  // items not yet read, per section
};

// Layout of record data that holds names senders may compress (RFC 1035, RFC 3597 section 4):
// fixed bytes, then the names, then fixed bytes. False for every other type (opaque data).
struct RDataNames {
  std::uint8_t prefix_bytes;
  std::uint8_t names;
  std::uint8_t suffix_bytes;
};
bool CompressibleRData(RRType type, RDataNames& layout);

// Reads the name at offset inside a record's data; offset must stay within the data.
Result<Name> ReadRDataName(const RecordView& rr, std::span<const std::byte> msg, std::size_t& offset);

// Address of an A or AAAA record (its length was checked when it was read).
std::array<std::byte, 4> RecordA(const RecordView& rr);
std::array<std::byte, 16> RecordAAAA(const RecordView& rr);

}  // namespace corvane::dns
