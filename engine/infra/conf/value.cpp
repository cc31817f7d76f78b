/*
 * Reads typed settings out of a parsed JSON tree. Object::Get finds a member, and the typed
 * getters hand it to the As functions, which check its kind and range: a missing or null member
 * becomes an empty optional, a wrong one a TypeError that carries its text offset. The list,
 * address and port readers sit on top and mostly wrap failures in messages of their own. Objects
 * and the Value pointers they hand out only point into the tree, so the tree must outlive them.
 */
#include "engine/infra/conf/value.h"

#include <cctype>
#include <charconv>
#include <cstdlib>

#include "engine/common/net/port.h"

namespace ondrix::infra::conf {
namespace net = common::net;
namespace pb = ::ondrix::core::common::net;

namespace {

// Only the address of this constant matters: DecodeError stores it as the error's kind and
// IsTypeError compares against it, so the value is not read.
const int kTypeErrorKind = 0;

// The casts to unsigned char are needed because std::tolower is undefined for negative char
// values, which bytes of non-ASCII keys can have.
bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Looks only for a fraction or exponent mark, so "1.0" and "1e3" are refused although they are
// whole numbers. The callers test is_number first, as other text would pass here.
bool IsInteger(std::string_view literal) { return literal.find_first_of(".eE") == std::string_view::npos; }

// A port read as a JSON number from the text of a port list.
Result<uint16_t> JSONPort(std::string_view piece) {
  uint32_t n = 0;
  // Follows the JSON number grammar: "0" is accepted, "080" and an empty piece are not.
  bool digits = !piece.empty() && (piece.size() == 1 || piece[0] != '0');
  for (char c : piece) digits = digits && std::isdigit(static_cast<unsigned char>(c));
  if (digits) {
    // Text too large for 32 bits is caught through ec, while a value such as 70000 parses and is
    // then stopped by the 65535 limit.
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
    digits = ec == std::errc() && end == piece.data() + piece.size() && n <= 65535;
  }
  if (!digits) return corvane::Fail("json: cannot read " + std::string(piece) + " as a port number");
  return static_cast<uint16_t>(n);
}

// "port" or "from-to", after resolving an "env:" reference.
Result<pb::PortRange> ParsePortRangeString(std::string s) {
  // The variable's value replaces the whole string, so it may itself be a range: "env:PORTS" with
  // PORTS set to 1000-2000 gives 1000 to 2000. An unset variable leaves an empty string for the
  // port parser below.
  if (s.starts_with("env:")) {
    const char* env = std::getenv(s.substr(4).c_str());
    s = env ? env : "";
  }
  // The first dash splits the text; without one both ends read the same text, so "80" becomes 80
  // to 80. Both views point into s, which must stay unchanged until they are parsed.
  size_t dash = s.find('-');
  std::string_view from_text = std::string_view(s).substr(0, dash);
  std::string_view to_text = dash == std::string::npos ? from_text : std::string_view(s).substr(dash + 1);
  CORVANE_TRY(from, net::PortFromString(from_text));
  CORVANE_TRY(to, net::PortFromString(to_text));
  if (from.Value() > to.Value()) {
    return corvane::Fail(newError("invalid port range ", from.Value(), " -> ", to.Value()));
  }
  pb::PortRange r;
  r.set_from(from.Value());
  r.set_to(to.Value());
  return r;
}

}  // namespace

// For a number the literal itself is added after the kind, so that an out-of-range value can be
// seen in the message.
corvane::Error TypeError(const Value& v, std::string_view field, std::string_view want) {
  std::string text = "json: cannot unmarshal ";
  text += v.KindName();
  if (v.is_number()) text += " " + v.text();
  text += " into \"";
  text += field;
  text += "\" of type ";
  text += want;
  return DecodeError(std::move(text), v.offset());
}

// The offset travels in the error's code; documents are far smaller than 2 GiB.
corvane::Error DecodeError(std::string text, size_t offset) {
  return corvane::Error(std::move(text), static_cast<int>(offset)).with_kind(&kTypeErrorKind);
}

bool IsTypeError(const corvane::Error& e) { return e.kind() == &kTypeErrorKind; }
size_t TypeErrorOffset(const corvane::Error& e) { return static_cast<size_t>(e.code()); }

// Null gives the same not-present Object as a missing member, which is why only other kinds fail.
// The result keeps a pointer to v and copies nothing.
Result<Object> Object::From(const Value& v, std::string_view field) {
  if (v.is_null()) return Object();
  if (!v.is_object()) return corvane::Fail(TypeError(v, field, "object"));
  return Object(&v);
}

// The scan does not stop at a match, so {"port":1,"port":2} gives 2. Null is judged only after the
// scan: {"port":1,"port":null} reads as unset instead of falling back to 1.
const Value* Object::Get(std::string_view key, std::initializer_list<std::string_view> shadow) const {
  if (!v_) return nullptr;
  const Value* found = nullptr;
  for (const auto& [name, value] : v_->members()) {
    if (!IEquals(name, key)) continue;
    bool shadowed = false;
    // With key "id" and shadow "ID", a member spelled "ID" is skipped while "Id" still matches.
    // The test against key lets two siblings pass the same shadow list without hiding their own
    // spelling.
    for (auto s : shadow) shadowed = shadowed || (name == s && s != key);
    if (!shadowed) found = &value;
  }
  return found && !found->is_null() ? found : nullptr;
}

Result<std::string> AsString(const Value& v, std::string_view field) {
  if (!v.is_string()) return corvane::Fail(TypeError(v, field, "string"));
  return v.text();
}

Result<bool> AsBool(const Value& v, std::string_view field) {
  if (!v.is_bool()) return corvane::Fail(TypeError(v, field, "bool"));
  return v.boolean();
}

// A minus sign is refused up front, even for "-0". Overflow of 64 bits shows in ec and a smaller
// excess in the test against max: with max 65535, "65536" parses but fails. The result is at most
// max, so callers can narrow it without loss.
Result<uint64_t> AsUnsigned(const Value& v, std::string_view field, uint64_t max, std::string_view type) {
  uint64_t n = 0;
  bool ok = v.is_number() && IsInteger(v.text()) && !v.text().starts_with('-');
  if (ok) {
    auto [end, ec] = std::from_chars(v.text().data(), v.text().data() + v.text().size(), n);
    ok = ec == std::errc() && n <= max;
  }
  if (!ok) return corvane::Fail(TypeError(v, field, type));
  return n;
}

// As AsUnsigned, but a minus sign is allowed. With the int64 limits the range test cannot fail,
// and ec alone catches overflow.
Result<int64_t> AsSigned(const Value& v, std::string_view field, int64_t min, int64_t max, std::string_view type) {
  int64_t n = 0;
  bool ok = v.is_number() && IsInteger(v.text());
  if (ok) {
    auto [end, ec] = std::from_chars(v.text().data(), v.text().data() + v.text().size(), n);
    ok = ec == std::errc() && n >= min && n <= max;
  }
  if (!ok) return corvane::Fail(TypeError(v, field, type));
  return n;
}

// An empty optional means absent or null, which stays distinct from a member set to "". The other
// scalar getters keep the same distinction, and all of them name the key in the error.
Result<std::optional<std::string>> Object::String(std::string_view key) const {
  const Value* v = Get(key);
  if (!v) return std::optional<std::string>();
  CORVANE_TRY(s, AsString(*v, key));
  return std::optional<std::string>(std::move(s));
}

Result<std::optional<bool>> Object::Bool(std::string_view key) const {
  const Value* v = Get(key);
  if (!v) return std::optional<bool>();
  CORVANE_TRY(b, AsBool(*v, key));
  return std::optional<bool>(b);
}

Result<std::optional<uint32_t>> Object::Uint32(std::string_view key) const {
  const Value* v = Get(key);
  if (!v) return std::optional<uint32_t>();
  CORVANE_TRY(n, AsUnsigned(*v, key, UINT32_MAX, "uint32"));
  return std::optional<uint32_t>(static_cast<uint32_t>(n));
}

Result<std::optional<uint16_t>> Object::Uint16(std::string_view key) const {
  const Value* v = Get(key);
  if (!v) return std::optional<uint16_t>();
  CORVANE_TRY(n, AsUnsigned(*v, key, UINT16_MAX, "uint16"));
  return std::optional<uint16_t>(static_cast<uint16_t>(n));
}

Result<std::optional<int32_t>> Object::Int32(std::string_view key) const {
  const Value* v = Get(key);
  if (!v) return std::optional<int32_t>();
  CORVANE_TRY(n, AsSigned(*v, key, INT32_MIN, INT32_MAX, "int32"));
  return std::optional<int32_t>(static_cast<int32_t>(n));
}

Result<std::optional<int64_t>> Object::Int64(std::string_view key) const {
  const Value* v = Get(key);
  if (!v) return std::optional<int64_t>();
  CORVANE_TRY(n, AsSigned(*v, key, INT64_MIN, INT64_MAX, "int64"));
  return std::optional<int64_t>(n);
}

// A missing section comes back as an Object whose Get returns null for each key, so callers can
// read nested settings without testing present() first.
Result<Object> Object::Obj(std::string_view key) const {
  const Value* v = Get(key);
  if (!v) return Object();
  return From(*v, key);
}

// Null items are kept, so a caller must be ready for pointers to null values in the list.
Result<std::vector<const Value*>> Object::Array(std::string_view key) const {
  std::vector<const Value*> out;
  const Value* v = Get(key);
  if (!v) return out;
  if (!v->is_array()) return corvane::Fail(TypeError(*v, key, "array"));
  for (const auto& item : v->items()) out.push_back(&item);
  return out;
}

// Pieces of a split string are not trimmed: "a, b" gives "a" and " b". In an array, one item that
// is neither string nor null makes the whole list fail.
Result<std::vector<std::string>> StringList(const Value& v) {
  if (v.is_string()) return Split(v.text(), ',');
  if (v.is_array()) {
    std::vector<std::string> out;
    bool all_strings = true;
    for (const auto& item : v.items()) {
      if (item.is_string()) {
        out.push_back(item.text());
      } else if (!item.is_null()) {
        all_strings = false;
      } else {
        // A null item keeps its place as an empty string, so ["a",null,"b"] still has three
        // entries.
        out.emplace_back();
      }
    }
    if (all_strings) return out;
  }
  return corvane::Fail(newError("unknown format of a string list: ", v.Serialize()));
}

// A missing member gives no entries, while an empty string gives one empty entry, because Split
// returns at least one piece.
Result<std::vector<std::string>> StringListOf(const Object& o, std::string_view key) {
  const Value* v = o.Get(key);
  if (!v) return std::vector<std::string>();
  return StringList(*v);
}

Result<net::Address> AddressOf(const Value& v) {
  if (!v.is_string()) {
    return corvane::Fail(newError("invalid address: ", v.Serialize()).Base(TypeError(v, "address", "string")));
  }
  return net::ParseAddress(v.text());
}

Result<std::optional<net::Address>> AddressOf(const Object& o, std::string_view key) {
  const Value* v = o.Get(key);
  if (!v) return std::optional<net::Address>();
  CORVANE_TRY(a, AddressOf(*v));
  return std::optional<net::Address>(std::move(a));
}

// An unrecognised name is no error here: it takes its place in the list as Unknown, so the output
// has one entry per input name.
Result<std::vector<pb::Network>> NetworkList(const Value& v) {
  CORVANE_TRY(names, StringList(v));
  std::vector<pb::Network> out;
  for (const auto& name : names) {
    std::string n = Lower(name);
    out.push_back(n == "tcp" ? pb::TCP : n == "udp" ? pb::UDP : pb::Unknown);
  }
  return out;
}

Result<pb::PortRange> PortRangeOf(const Value& v) {
  if (v.is_number()) {
    // Read with the wide uint32 limit first, so 70000 reaches the range message below, while a
    // negative or fractional number fails as a TypeError.
    auto n = AsUnsigned(v, "port", UINT32_MAX, "uint32");
    if (!n) return corvane::Fail(n.take_error());
    if (*n > 65535) return corvane::Fail(newError("invalid port range: ", *n));
    pb::PortRange r;
    r.set_from(static_cast<uint32_t>(*n));
    r.set_to(static_cast<uint32_t>(*n));
    return r;
  }
  if (v.is_string()) return ParsePortRangeString(v.text());
  return corvane::Fail(newError("invalid port range: ", v.Serialize()));
}

Result<pb::PortList> PortListOf(const Value& v) {
  pb::PortList list;
  if (v.is_number()) {
    auto n = AsUnsigned(v, "port", UINT16_MAX, "uint16");
    if (!n) return corvane::Fail(newError("invalid port: ", v.Serialize()).Base(n.take_error()));
    // Only the number 0 means no ports; the string "0" goes through the loop below and adds the
    // range 0 to 0.
    if (*n != 0) {
      auto* r = list.add_range();
      r->set_from(static_cast<uint32_t>(*n));
      r->set_to(static_cast<uint32_t>(*n));
    }
    return list;
  }
  if (!v.is_string()) return corvane::Fail(newError("invalid port: ", v.Serialize()));
  // Pieces are trimmed and blank ones skipped: "80, 1000-2000," gives 80 to 80 and 1000 to 2000,
  // and an empty string gives an empty list.
  for (const auto& raw : Split(v.text(), ',')) {
    std::string_view piece = raw;
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front()))) piece.remove_prefix(1);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back()))) piece.remove_suffix(1);
    if (piece.empty()) continue;
    // A single port follows the JSON number rules of JSONPort; only pieces with a dash reach the
    // range parser and its "env:" handling.
    if (piece.find('-') == std::string_view::npos) {
      auto port = JSONPort(piece);
      if (!port) return corvane::Fail(newError("invalid port: ", piece).Base(port.take_error()));
      auto* r = list.add_range();
      r->set_from(*port);
      r->set_to(*port);
    } else {
      auto range = ParsePortRangeString(std::string(piece));
      if (!range) return corvane::Fail(newError("invalid port range: ", piece).Base(range.take_error()));
      *list.add_range() = *range;
    }
  }
  return list;
}

// Works byte by byte, so in the default C locale only ASCII letters change and the length stays
// the same.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Returns one piece more than there are separators, empty ones included: "a,,b" gives "a", "" and
// "b".
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

}  // namespace ondrix::infra::conf
