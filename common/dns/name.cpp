/*
 * Converts domain names between text, wire bytes and the inline storage of Name. FromText and
 * ReadName both feed labels to a NameBuilder, which enforces the length limits and adds the root
 * byte at the end, so the two ways in share one set of rules. ReadName also follows compression
 * pointers, and Name keeps just the expanded result. ToString and Domain turn the wire bytes back
 * into escaped text that FromText can parse again.
 */
#include "common/dns/name.h"

#include <algorithm>
#include <cstring>

#include "common/dns/header.h"

namespace corvane::dns {
namespace {

// Dot and backslash are not listed because append_text handles them first, with a backslash and
// the character itself.
bool needs_decimal_escape(unsigned char c) { return c <= 0x20 || c >= 0x7F || c == ','; }

// Folds ASCII capitals only, so 'A' (65) becomes 'a' (97) and bytes above 0x7F stay as they are,
// whatever the locale.
unsigned char fold(std::byte b) {
  auto c = std::to_integer<unsigned char>(b);
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

// Expects a complete uncompressed name, because label lengths are not checked against the span
// here. The root appends nothing, so ToString handles it separately.
void append_text(std::span<const std::byte> wire, std::string& out) {
  std::size_t at = 0;
  while (at < wire.size()) {
    auto n = std::to_integer<std::size_t>(wire[at++]);
    if (n == 0) break;
    for (std::size_t i = 0; i < n; ++i) {
      auto c = std::to_integer<unsigned char>(wire[at + i]);
      if (c == '.' || c == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
      } else if (needs_decimal_escape(c)) {
        // Three digits, padded with zeros: a comma (44) gives \044. The fixed width lets a digit
        // that follows in the label stay separate from the escape. The closing zero is not
        // appended.
        char esc[5] = {'\\', static_cast<char>('0' + c / 100), static_cast<char>('0' + c / 10 % 10),
                       static_cast<char>('0' + c % 10), 0};
        out.append(esc, 4);
      } else {
        out.push_back(static_cast<char>(c));
      }
    }
    at += n;
    out.push_back('.');
  }
}

}  // namespace

// Builds a wire name label by label, checking the RFC 1035 limits as it goes.
class NameBuilder {
 public:
  // A default Name already has length 1 for the root byte. Starting from 0 makes the first label
  // overwrite that byte.
  NameBuilder() { name_.len_ = 0; }

  // Appends a label (n bytes); false when a limit is exceeded.
  bool label(const std::byte* data, std::size_t n) {
    // A zero length byte would read as the end of the name, and one above 63 would set the top
    // bits that mark pointers and reserved types.
    if (n == 0 || n > Name::kMaxLabelLength) return false;
    // Room for the length byte, the label and the final root byte.
    if (name_.len_ + 1 + n + 1 > Name::kMaxWireLength) return false;
    name_.wire_[name_.len_] = static_cast<std::byte>(n);
    std::memcpy(name_.wire_.data() + name_.len_ + 1, data, n);
    name_.len_ = static_cast<std::uint8_t>(name_.len_ + 1 + n);
    return true;
  }

  // label() keeps one byte free, so the root byte fits at index 254 at the latest and the length
  // reaches at most 255, which its 8-bit field can hold. With no labels the result is the root.
  Name finish() {
    name_.wire_[name_.len_] = std::byte{0};
    name_.len_ = static_cast<std::uint8_t>(name_.len_ + 1);
    return name_;
  }

 private:
  Name name_;
};

Result<Name> Name::FromText(std::string_view text) {
  if (text.empty() || text == ".") return Name();
  NameBuilder builder;
  std::array<std::byte, 256> label{};
  std::size_t n = 0;
  // Tells a label still waiting at the end of the text from a trailing dot, after which nothing is
  // left to add.
  bool label_open = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '.') {
      if (n == 0) return Fail("empty label in domain name");
      if (!builder.label(label.data(), n)) return Fail("domain name too long");
      n = 0;
      label_open = false;
      continue;
    }
    // An escaped character goes straight to the label below, past the test for a dot, so "a\.b" is
    // one label of three bytes.
    if (c == '\\') {
      if (i + 1 >= text.size()) return Fail("bad escape in domain name");
      unsigned char d = static_cast<unsigned char>(text[i + 1]);
      if (d >= '0' && d <= '9') {
        if (i + 3 >= text.size()) return Fail("bad escape in domain name");
        unsigned v = 0;
        for (std::size_t k = 1; k <= 3; ++k) {
          unsigned char e = static_cast<unsigned char>(text[i + k]);
          if (e < '0' || e > '9') return Fail("bad escape in domain name");
          v = v * 10 + (e - '0');
        }
        if (v > 255) return Fail("bad escape in domain name");
        c = static_cast<unsigned char>(v);
        // Skips the three digits; the loop's own step covers the backslash. For "\044" v runs 0,
        // 4, 44.
        i += 3;
      } else {
        c = d;
        i += 1;
      }
    }
    // Tested before storing, so a 63rd byte is accepted and a 64th refused. An escape counts as
    // the one byte it stands for.
    if (n >= kMaxLabelLength) return Fail("label too long in domain name");
    label[n++] = static_cast<std::byte>(c);
    label_open = true;
  }
  if (label_open && !builder.label(label.data(), n)) return Fail("domain name too long");
  return builder.finish();
}

std::size_t Name::label_count() const {
  std::size_t count = 0;
  for (std::size_t at = 0; at < len_ && wire_[at] != std::byte{0}; at += 1 + std::to_integer<std::size_t>(wire_[at])) {
    ++count;
  }
  return count;
}

std::string Name::ToString() const {
  if (is_root()) return ".";
  std::string out;
  out.reserve(len_ + 8);
  append_text(wire(), out);
  return out;
}

std::string Name::Domain() const {
  std::string out = ToString();
  out.pop_back();  // the trailing dot (the root leaves "")
  return out;
}

// Bytes past len_ are unset and must not be compared. Letter case counts here.
bool Name::operator==(const Name& other) const {
  return len_ == other.len_ && std::equal(wire_.begin(), wire_.begin() + len_, other.wire_.begin());
}

// Length bytes pass through fold too, but they are at most 63, below 'A' (65), so folding leaves
// them alone.
bool Name::EqualsIgnoreCase(const Name& other) const {
  if (len_ != other.len_) return false;
  for (std::size_t i = 0; i < len_; ++i) {
    if (fold(wire_[i]) != fold(other.wire_[i])) return false;
  }
  return true;
}

// The caller's offset is written only on success, so after a failure it still marks the start of
// the name. Labels are copied as they are met, and the total length is checked over all jumps.
Result<Name> ReadName(std::span<const std::byte> msg, std::size_t& offset) {
  NameBuilder builder;
  std::size_t at = offset;
  std::size_t resume = 0;  // where the caller continues: set at the first pointer or the end
  bool jumped = false;
  std::size_t ceiling = 0;  // every pointer target must lie below this
  for (;;) {
    if (at >= msg.size()) return Fail("truncated domain name");
    auto b = std::to_integer<unsigned>(msg[at]);
    switch (b & 0xC0) {
      case 0x00: {
        if (b == 0) {
          if (!jumped) resume = at + 1;
          offset = resume;
          return builder.finish();
        }
        if (at + 1 + b > msg.size()) return Fail("truncated domain name");
        if (!builder.label(msg.data() + at + 1, b)) return Fail("domain name too long");
        at += 1 + b;
        break;
      }
      case 0xC0: {
        if (at + 2 > msg.size()) return Fail("truncated domain name");
        // The low 14 bits are the target, counted from the start of the message: c02d gives 45.
        std::size_t target = ((b & 0x3F) << 8) | std::to_integer<unsigned>(msg[at + 1]);
        if (!jumped) {
          resume = at + 2;
          ceiling = at;
          jumped = true;
        }
        if (target < kHeaderLength) return Fail("compression pointer into the header");
        // Since each target must be lower than the last, the chain ends. For label "a" at 12 and a
        // pointer to 12 at 14, the first jump passes (12 < 14), but the second meets a ceiling of
        // 12 and is refused.
        if (target >= ceiling) return Fail("compression pointer loop");
        ceiling = target;
        at = target;
        break;
      }
      default: return Fail("reserved label type");
    }
  }
}

bool IsDomainName(std::string_view text) {
  auto name = Name::FromText(text);
  return name && !name->is_root();
}

}  // namespace corvane::dns
