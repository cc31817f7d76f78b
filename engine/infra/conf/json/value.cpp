/*
 * Reads one JSON value into a tree and writes a tree back as compact text. Parse feeds Boost.JSON
 * byte by byte; the parser calls TreeBuilder, which collects split text, keeps the open containers
 * on a stack and attaches each finished value to its parent. Numbers stay as their literal text
 * and object members keep their order and repeats, so Serialize reproduces them. Text is repaired
 * to valid UTF-8 once a string or key is complete.
 */
#include "engine/infra/conf/json/value.h"

#include <boost/json/basic_parser_impl.hpp>

#include <cstdio>

namespace ondrix::infra::conf::json {
namespace {

// Length of the well-formed UTF-8 sequence at the start of `s` (RFC 3629: no overlong forms,
// no surrogates, nothing above U+10FFFF), or 0.
size_t SequenceLength(std::string_view s) {
  // Bytes are compared as unsigned, since a plain char may be negative from 0x80 up. The caller
  // must pass at least one byte, as at(0) is read unchecked.
  auto at = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto tail = [&](size_t i) { return i < s.size() && (at(i) & 0xC0) == 0x80; };
  unsigned char c = at(0);
  if (c < 0x80) return 1;
  // Starting at C2 leaves out C0 and C1, which could only encode values below 0x80 in overlong
  // form.
  if (c >= 0xC2 && c <= 0xDF) return tail(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!tail(1) || !tail(2)) return 0;
    // The second byte decides the limits: after E0 a value below A0 would be overlong, and after
    // ED one from A0 up would be a surrogate, so ED A0 80 yields 0.
    if (c == 0xE0 && at(1) < 0xA0) return 0;
    if (c == 0xED && at(1) >= 0xA0) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!tail(1) || !tail(2) || !tail(3)) return 0;
    // After F0 a second byte below 90 is overlong; after F4 one from 90 up would exceed U+10FFFF.
    if (c == 0xF0 && at(1) < 0x90) return 0;
    if (c == 0xF4 && at(1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

// Every byte that is not part of well-formed UTF-8 becomes U+FFFD, as the document's readers
// always did; the configuration messages hold text fields, which must be UTF-8.
std::string ValidUTF8(std::string s) {
  size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  // Pure ASCII, the common case, is returned without building a second string.
  if (i == s.size()) return s;
  std::string out = s.substr(0, i);
  while (i < s.size()) {
    size_t n = SequenceLength(std::string_view(s).substr(i));
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Moves on by a single byte, so whatever follows gets its own chance to start a sequence. A
      // cut-off E2 82 becomes two replacements.
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

// Receives Boost.JSON's parse events. The parser is fed one byte at a time, so `offset` is the
// position of the byte that caused each event.
class TreeBuilder {
 public:
  // The largest size_t lifts the parser's limits on element counts and string lengths; nesting
  // depth is limited separately, in Parse.
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  using ec_t = boost::json::error_code;

  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_array_begin(ec_t&) { return Open(Value::Kind::Array); }
  bool on_array_end(std::size_t, ec_t&) { return Close(); }
  bool on_object_begin(ec_t&) { return Open(Value::Kind::Object); }
  bool on_object_end(std::size_t, ec_t&) { return Close(); }
  // With one byte per write a string arrives in pieces, which gather in `pending_` until on_string
  // brings the last one.
  bool on_string_part(boost::json::string_view s, std::size_t, ec_t&) {
    pending_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, ec_t&) {
    pending_.append(s.data(), s.size());
    Value v = Scalar(Value::Kind::String);
    // Repair has to wait for the whole string: a two-byte character comes in separate pieces, and
    // checking each alone would turn both halves into U+FFFD.
    v.text_ = ValidUTF8(std::move(pending_));
    // A moved-from string has unspecified content, so it is cleared before the next token appends
    // to it.
    pending_.clear();
    return Add(std::move(v));
  }
  bool on_key_part(boost::json::string_view s, std::size_t, ec_t&) {
    pending_.append(s.data(), s.size());
    return true;
  }
  // The key waits on `keys_` until its value is finished, which for a container is after all its
  // members.
  bool on_key(boost::json::string_view s, std::size_t, ec_t&) {
    pending_.append(s.data(), s.size());
    keys_.push_back(ValidUTF8(std::move(pending_)));
    pending_.clear();
    return true;
  }
  bool on_number_part(boost::json::string_view s, ec_t&) {
    pending_.append(s.data(), s.size());
    return true;
  }
  // The converted number is ignored in all three callbacks; Number keeps the literal, so no
  // precision or range is lost.
  bool on_int64(std::int64_t, boost::json::string_view s, ec_t&) { return Number(s); }
  bool on_uint64(std::uint64_t, boost::json::string_view s, ec_t&) { return Number(s); }
  bool on_double(double, boost::json::string_view s, ec_t&) { return Number(s); }
  bool on_bool(bool b, ec_t&) {
    Value v = Scalar(Value::Kind::Bool);
    v.bool_ = b;
    return Add(std::move(v));
  }
  bool on_null(ec_t&) { return Add(Scalar(Value::Kind::Null)); }
  bool on_comment_part(boost::json::string_view, ec_t&) { return true; }
  bool on_comment(boost::json::string_view, ec_t&) { return true; }

  size_t offset = 0;
  Value root;

 private:
  Value Scalar(Value::Kind kind) const {
    Value v;
    v.kind_ = kind;
    v.offset_ = offset;  // a scalar's event comes with its last byte or the one after it
    return v;
  }
  bool Number(boost::json::string_view s) {
    pending_.append(s.data(), s.size());
    Value v = Scalar(Value::Kind::Number);
    v.text_ = std::move(pending_);
    pending_.clear();
    return Add(std::move(v));
  }
  bool Open(Value::Kind kind) {
    Value v;
    v.kind_ = kind;
    v.offset_ = offset;
    stack_.push_back(std::move(v));
    return true;
  }
  // A container joins its parent only now, when complete, so the parent never holds a half-built
  // child.
  bool Close() {
    Value v = std::move(stack_.back());
    stack_.pop_back();
    return Add(std::move(v));
  }
  bool Add(Value v) {
    if (stack_.empty()) {
      root = std::move(v);
    } else if (Value& parent = stack_.back(); parent.kind_ == Value::Kind::Array) {
      parent.items_.push_back(std::move(v));
    } else {
      // The innermost key belongs to this value: in {"a": {"b": 1}} the 1 takes "b" while "a"
      // waits below it, until the inner object closes.
      parent.members_.emplace_back(std::move(keys_.back()), std::move(v));
      keys_.pop_back();
    }
    return true;
  }

  // Text of the token being read; empty between tokens.
  std::string pending_;
  // Containers opened but not yet closed, innermost last.
  std::vector<Value> stack_;
  std::vector<std::string> keys_;
};

corvane::Result<Value> Parse(std::string_view text, SyntaxError* syntax_error) {
  boost::json::parse_options options;
  // Deeper nesting is a parse error. This also bounds the recursion of SerializeTo for trees that
  // come from here.
  options.max_depth = 512;
  // Bytes that are not UTF-8 are replaced, not refused (ValidUTF8).
  options.allow_invalid_utf8 = true;
  boost::json::basic_parser<TreeBuilder> parser(options);
  boost::json::error_code ec;
  auto fail = [&](size_t at) -> corvane::Result<Value> {
    if (syntax_error) *syntax_error = {ec.message(), at};
    return corvane::Fail(ec.message());
  };
  // Stops as soon as the first value is complete, so anything after it is ignored.
  for (size_t i = 0; i < text.size() && !parser.done(); ++i) {
    parser.handler().offset = i;
    parser.write_some(true, text.data() + i, 1, ec);
    if (ec) return fail(i);
  }
  // The input ran out with the parser still waiting. Signalling the end completes a bare number
  // such as 42 and turns a truncated document into an error, reported at text.size().
  if (!parser.done()) {
    parser.handler().offset = text.size() == 0 ? 0 : text.size() - 1;
    parser.write_some(false, nullptr, 0, ec);
    if (ec) return fail(text.size());
  }
  return std::move(parser.handler().root);
}

// Counts the bytes before `offset`, so the column is the number of bytes, not characters, since
// the last newline. An offset past the end gives the position of the end.
Position PositionOf(std::string_view text, size_t offset) {
  Position p;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++p.line;
      p.column = 0;
    } else {
      ++p.column;
    }
  }
  return p;
}

namespace {

void Quote(const std::string& s, std::string& out) {
  out.push_back('"');
  // Unsigned, so that UTF-8 bytes from 0x80 up do not look like control characters below 0x20 and
  // are copied as they are.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// Recurses once per nesting level and puts no whitespace between tokens. Repeated members are all
// written, in document order.
void SerializeTo(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Value::Kind::Null: out += "null"; break;
    case Value::Kind::Bool: out += v.boolean() ? "true" : "false"; break;
    case Value::Kind::Number: out += v.text(); break;
    case Value::Kind::String: Quote(v.text(), out); break;
    case Value::Kind::Array: {
      out.push_back('[');
      for (size_t i = 0; i < v.items().size(); ++i) {
        if (i) out.push_back(',');
        SerializeTo(v.items()[i], out);
      }
      out.push_back(']');
      break;
    }
    case Value::Kind::Object: {
      out.push_back('{');
      for (size_t i = 0; i < v.members().size(); ++i) {
        if (i) out.push_back(',');
        Quote(v.members()[i].first, out);
        out.push_back(':');
        SerializeTo(v.members()[i].second, out);
      }
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

std::string Value::Serialize() const {
  std::string out;
  SerializeTo(*this, out);
  return out;
}

std::string_view Value::KindName() const {
  switch (kind_) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  // Reached only if `kind_` holds none of the enumerators; it also gives the function a value on
  // every path.
  return "value";
}

}  // namespace ondrix::infra::conf::json
