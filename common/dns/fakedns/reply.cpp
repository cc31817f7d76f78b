/*
 * Builds the reply in one pass: a fresh header, the question again, then one answer holding the
 * address. Type A or AAAA alone decides the answer's length and form.
 */
#include "common/dns/fakedns/reply.h"

#include "common/dns/writer.h"

namespace corvane::dns::fakedns {

std::vector<std::byte> BuildFakeResponse(const QueryCheck& query, std::uint32_t ip) {
  const Question& q = query.question;
  const bool v6 = q.type == RRType::AAAA;
  const std::size_t rdlength = v6 ? 16 : 4;
  Header h;
  h.id = query.header.id;
  h.set(Header::kQR, true);
  h.set_opcode(query.header.opcode());
  if (query.header.opcode() == 0) {
    h.flags |= query.header.flags & (Header::kRD | Header::kCD);
  }
  h.qdcount = 1;
  h.ancount = 1;

  std::vector<std::byte> out;
  // Question and answer each take the name plus 4 bytes, and TTL and length add 6: a 13-byte name
  // with A gives 12 + 34 + 6 + 4 = 56.
  out.reserve(kHeaderLength + 2 * (q.name.wire_length() + 4) + 6 + rdlength);
  WireWriter w(out);
  w.header(h);
  w.name(q.name);
  w.u16(static_cast<std::uint16_t>(q.type));
  w.u16(static_cast<std::uint16_t>(q.klass));
  w.name(q.name);
  w.u16(static_cast<std::uint16_t>(q.type));
  w.u16(static_cast<std::uint16_t>(RRClass::IN));
  w.u32(kFakeAnswerTTL);
  w.u16(static_cast<std::uint16_t>(rdlength));
  if (v6) {
    // Ten zero bytes, FFFF and the address fill the 16 bytes; AddressInteger reads back the last
    // four.
    for (int i = 0; i < 10; ++i) w.u8(0);
    w.u16(0xFFFF);
  }
  w.u32(ip);
  return out;
}

}  // namespace corvane::dns::fakedns
