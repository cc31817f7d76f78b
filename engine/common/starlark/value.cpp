/*
 * Builds the interpreter's values and gives them their shared behaviour: dict storage, hashing,
 * truth, equality, ordering and printing. Lists and dicts are recorded as they are made in a heap
 * vector selected per OS thread, so the vector has to be installed before evaluation creates them.
 * Dict lookups rest on the same equality that the language exposes, with a hash index added once a
 * dict outgrows a linear scan. Equality, ordering and printing recurse through nested values and
 * carry a depth, which is what ends them on a value that contains itself.
 */
#include "engine/common/starlark/value.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "engine/common/starlark/interp.h"

namespace ondrix::common::starlark {

namespace {
// Structures nested deeper than this are treated as cyclic by comparison and printing.
constexpr int kMaxValueDepth = 100;
}  // namespace

namespace detail {
namespace {
// Being per thread, evaluations running in parallel record into their own vectors without a lock.
thread_local std::vector<std::shared_ptr<Object>>* tls_heap = nullptr;
}  // namespace

// With no heap installed nothing is recorded, and the object then lives by its reference count
// alone.
void Track(const std::shared_ptr<Object>& o) {
  if (tls_heap) tls_heap->push_back(o);
}

// Returns the previous heap so that a caller can put it back afterwards. The pointer is borrowed:
// the vector must outlive the time it is installed.
std::vector<std::shared_ptr<Object>>* SetHeap(std::vector<std::shared_ptr<Object>>* heap) {
  auto* old = tls_heap;
  tls_heap = heap;
  return old;
}
}  // namespace detail

// The cast is unchecked, so the kind must already be known to be String. The reference is good
// only while the string object lives.
const std::string& Value::AsString() const { return static_cast<StringObject*>(obj_.get())->s; }

Value None() { return Value(); }
Value Bool(bool b) { return Value::MakeBool(b); }
Value Int(int64_t i) { return Value::MakeInt(i); }
Value Float(double f) { return Value::MakeFloat(f); }
Value String(std::string s) { return Value::MakeObject(Kind::String, std::make_shared<StringObject>(std::move(s))); }
// Tracked because a list can be made to hold itself, a cycle that reference counting alone would
// not free.
Value List(std::vector<Value> elems) {
  auto o = std::make_shared<ListObject>();
  o->elems = std::move(elems);
  detail::Track(o);
  return Value::MakeObject(Kind::List, std::move(o));
}
// Not tracked: a tuple's elements are fixed when it is built, so a cycle through it must also pass
// through an object that can change later.
Value Tuple(std::vector<Value> elems) {
  auto o = std::make_shared<TupleObject>();
  o->elems = std::move(elems);
  return Value::MakeObject(Kind::Tuple, std::move(o));
}
// Entries go in through Set, so a repeated key keeps its first position and takes the last value:
// a=1, b=2, a=3 gives {"a": 3, "b": 2}.
Value Dict(std::vector<std::pair<Value, Value>> entries) {
  auto o = std::make_shared<DictObject>();
  detail::Track(o);
  for (auto& [k, v] : entries) {
    // Only hashable keys reach here from callers; an unhashable one is skipped.
    (void)o->Set(std::move(k), std::move(v));
  }
  return Value::MakeObject(Kind::Dict, std::move(o));
}

// Counts by rounding the division up. range(0, 10, 2) gives (10 - 0 - 1) / 2 + 1 = 5, and range(5,
// 0, -2) gives (5 - 0 - 1) / 2 + 1 = 3. An empty span or a zero step gives 0.
int64_t RangeObject::Len() const {
  if (step > 0 && start < stop) return (stop - start - 1) / step + 1;
  if (step < 0 && start > stop) return (start - stop - 1) / (-step) + 1;
  return 0;
}

size_t ValueHash::operator()(const Value& v) const {
  switch (v.kind()) {
    case Kind::None: return 0x9e37;
    case Kind::Bool:
    case Kind::Int: return std::hash<int64_t>()(v.AsInt());
    case Kind::Float: {
      // Equal numbers hash alike: an integral float hashes as the int.
      const double d = v.AsFloat();
      // The bound keeps the cast inside int64_t, whose maximum is about 9.22e18; NaN and
      // infinities fail the test and are hashed as doubles. So 2.0 hashes as 2, and a dict with
      // key 2 can be read with 2.0.
      if (d == std::trunc(d) && std::fabs(d) < 9.2e18) return std::hash<int64_t>()(static_cast<int64_t>(d));
      return std::hash<double>()(d);
    }
    case Kind::String: return std::hash<std::string>()(v.AsString());
    case Kind::Tuple: {
      size_t h = 0x345678;
      // Multiplying before mixing in the next element makes the hash depend on order, so (1, 2)
      // and (2, 1) normally differ.
      for (const auto& e : v.As<TupleObject>().elems) h = h * 1000003 ^ (*this)(e);
      return h;
    }
    default: return std::hash<const void*>()(v.object());
  }
}

// A map predicate cannot report an error, so a comparison that fails, as with tuples nested too
// deeply, counts as not equal.
bool ValueKeyEq::operator()(const Value& a, const Value& b) const {
  auto r = Equal(a, b);
  return r && *r;
}

// Up to kIndexFrom entries are scanned and `index_` is empty; beyond that the index alone answers.
// Callers check first that the key is hashable.
std::optional<size_t> DictObject::Find(const Value& key) const {
  if (entries_.size() <= kIndexFrom) {
    ValueKeyEq eq;
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (eq(entries_[i].first, key)) return i;
    }
    return std::nullopt;
  }
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

// An unhashable key answers null, just like an absent one. The pointer leads into the entries, so
// a later insert or erase may invalidate it.
const Value* DictObject::Get(const Value& key) const {
  if (!CheckHashable(key)) return nullptr;
  auto i = Find(key);
  return i ? &entries_[*i].second : nullptr;
}

corvane::Result<void> DictObject::Set(Value key, Value value) {
  if (auto r = CheckHashable(key); !r) return r;
  // Replacing a value moves no entry, so it is allowed even during iteration. The stored key
  // stays: setting 1.0 over key 1 still prints 1.
  if (auto i = Find(key)) {
    entries_[*i].second = std::move(value);
    return corvane::Ok();
  }
  // A new entry could relocate the storage that a running loop is reading.
  if (iterating > 0) return corvane::Fail("cannot insert into dict during iteration");
  if (static_cast<int64_t>(entries_.size()) >= kMaxCollection) return corvane::Fail("dict too large");
  entries_.emplace_back(std::move(key), std::move(value));
  // The insert that crosses the threshold indexes every entry, and later ones add only themselves.
  // Were kIndexFrom 8, the ninth insert would index nine entries and the tenth just one.
  if (entries_.size() == kIndexFrom + 1) {
    for (size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
  } else if (entries_.size() > kIndexFrom + 1) {
    index_.emplace(entries_.back().first, entries_.size() - 1);
  }
  return corvane::Ok();
}

std::optional<Value> DictObject::Erase(const Value& key) {
  if (!CheckHashable(key)) return std::nullopt;
  auto at = Find(key);
  if (!at) return std::nullopt;
  Value v = std::move(entries_[*at].second);
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(*at));
  // Entries after the erased one have shifted down by one, so their stored positions are stale and
  // the index is rebuilt, or left empty if a scan now suffices.
  index_.clear();
  if (entries_.size() > kIndexFrom) {
    for (size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
  }
  return v;
}

// Both go together, since positions left in the index would point at entries that are gone.
void DictObject::Clear() {
  entries_.clear();
  index_.clear();
}

// None, zero and empty strings, containers and ranges are false. NaN is true, because it differs
// from 0.
bool Truth(const Value& v) {
  switch (v.kind()) {
    case Kind::None: return false;
    case Kind::Bool:
    case Kind::Int: return v.AsInt() != 0;
    case Kind::Float: return v.AsFloat() != 0;
    case Kind::String: return !v.AsString().empty();
    case Kind::List: return !v.As<ListObject>().elems.empty();
    case Kind::Tuple: return !v.As<TupleObject>().elems.empty();
    case Kind::Dict: return v.As<DictObject>().Len() > 0;
    case Kind::Range: return v.As<RangeObject>().Len() > 0;
    default: return true;
  }
}

std::string_view TypeName(const Value& v) {
  switch (v.kind()) {
    case Kind::None: return "NoneType";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Float: return "float";
    case Kind::String: return "string";
    case Kind::List: return "list";
    case Kind::Tuple: return "tuple";
    case Kind::Dict: return "dict";
    case Kind::Range: return "range";
    case Kind::Function: return "function";
    case Kind::Builtin: return "builtin_function_or_method";
  }
  return "value";
}

// A tuple is hashable only if its elements are, at any depth, since a list inside could change
// after insertion. (1, [2]) fails with "unhashable type: list", naming the inner value.
corvane::Result<void> CheckHashable(const Value& v) {
  switch (v.kind()) {
    case Kind::List:
    case Kind::Dict: return corvane::Fail("unhashable type: " + std::string(TypeName(v)));
    case Kind::Tuple:
      for (const auto& e : v.As<TupleObject>().elems) {
        if (auto r = CheckHashable(e); !r) return r;
      }
      return corvane::Ok();
    default: return corvane::Ok();
  }
}

namespace {

bool IsNumber(const Value& v) { return v.kind() == Kind::Int || v.kind() == Kind::Float || v.kind() == Kind::Bool; }
double NumberAsDouble(const Value& v) { return v.kind() == Kind::Float ? v.AsFloat() : static_cast<double>(v.AsInt()); }

const std::vector<Value>* Sequence(const Value& v) {
  if (v.kind() == Kind::List) return &v.As<ListObject>().elems;
  if (v.kind() == Kind::Tuple) return &v.As<TupleObject>().elems;
  return nullptr;
}

}  // namespace

corvane::Result<bool> Equal(const Value& a, const Value& b, int depth) {
  // Fails instead of answering false, so a list that contains itself gives an error rather than a
  // wrong result.
  if (depth > kMaxValueDepth) return corvane::Fail("comparison exceeded maximum recursion depth");
  if (IsNumber(a) && IsNumber(b)) {
    // Integers are compared as integers, because a double cannot hold every value beyond 2^53.
    // Bools count as numbers here, so True == 1.
    if (a.kind() != Kind::Float && b.kind() != Kind::Float) return a.AsInt() == b.AsInt();
    return NumberAsDouble(a) == NumberAsDouble(b);
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::None: return true;
    case Kind::String: return a.AsString() == b.AsString();
    case Kind::List:
    case Kind::Tuple: {
      const auto& x = *Sequence(a);
      const auto& y = *Sequence(b);
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        CORVANE_TRY(eq, Equal(x[i], y[i], depth + 1));
        if (!eq) return false;
      }
      return true;
    }
    case Kind::Dict: {
      const auto& x = a.As<DictObject>();
      const auto& y = b.As<DictObject>();
      // Keys are unique, so equal sizes plus finding each key of one dict in the other is enough;
      // insertion order plays no part.
      if (x.Len() != y.Len()) return false;
      for (const auto& [k, v] : x.Items()) {
        const Value* w = y.Get(k);
        if (!w) return false;
        CORVANE_TRY(eq, Equal(v, *w, depth + 1));
        if (!eq) return false;
      }
      return true;
    }
    case Kind::Range: {
      const auto& x = a.As<RangeObject>();
      const auto& y = b.As<RangeObject>();
      const int64_t n = x.Len();
      if (n != y.Len()) return false;
      // Ranges are equal when they yield the same elements: range(0, 3, 2) and range(0, 4, 2) both
      // yield 0, 2. The step is ignored for a single element, and the start as well when both are
      // empty.
      return n == 0 || (x.start == y.start && (n == 1 || x.step == y.step));
    }
    default: return a.object() == b.object();
  }
}

corvane::Result<int> Compare(const Value& a, const Value& b, int depth) {
  if (depth > kMaxValueDepth) return corvane::Fail("comparison exceeded maximum recursion depth");
  if (IsNumber(a) && IsNumber(b)) {
    // The sign comes from two comparisons because subtracting could overflow.
    if (a.kind() != Kind::Float && b.kind() != Kind::Float) return (a.AsInt() > b.AsInt()) - (a.AsInt() < b.AsInt());
    const double x = NumberAsDouble(a), y = NumberAsDouble(b);
    // Two NaNs rank as the same here although Equal calls them different; a sort needs an answer
    // for every pair of numbers.
    if (std::isnan(x) || std::isnan(y)) return std::isnan(x) ? (std::isnan(y) ? 0 : 1) : -1;  // NaN sorts last
    return (x > y) - (x < y);
  }
  if (a.kind() == b.kind()) {
    if (a.kind() == Kind::String) {
      const int c = a.AsString().compare(b.AsString());
      return (c > 0) - (c < 0);
    }
    if (const auto* x = Sequence(a)) {
      const auto& y = *Sequence(b);
      for (size_t i = 0; i < x->size() && i < y.size(); ++i) {
        // Equality is tried first, so equal elements that have no order can be passed over: [None,
        // 1] against [None, 2] is decided by 1 and 2. If no pair differs, the shorter sequence
        // comes first.
        CORVANE_TRY(eq, Equal((*x)[i], y[i], depth + 1));
        if (!eq) return Compare((*x)[i], y[i], depth + 1);
      }
      return (x->size() > y.size()) - (x->size() < y.size());
    }
  }
  return corvane::Fail("unsupported comparison: " + std::string(TypeName(a)) + " <=> " + std::string(TypeName(b)));
}

namespace {

void QuoteString(std::string& out, const std::string& s) {
  out.push_back('"');
  // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and get escaped as control
  // characters.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void ReprInto(std::string& out, const Value& v, int depth) {
  // Depth ends a self-containing value. Size ends one that is shallow but shared: a list holding
  // the same inner list twice doubles the output at each level.
  if (depth > kMaxValueDepth || out.size() > static_cast<size_t>(kMaxCollection)) {
    out += "...";
    return;
  }
  switch (v.kind()) {
    case Kind::None: out += "None"; return;
    case Kind::Bool: out += v.AsBool() ? "True" : "False"; return;
    case Kind::Int: out += std::to_string(v.AsInt()); return;
    case Kind::Float: {
      const double d = v.AsFloat();
      if (std::isnan(d)) {
        out += "nan";
        return;
      }
      if (std::isinf(d)) {
        out += d > 0 ? "+inf" : "-inf";
        return;
      }
      char buf[64];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
      std::string s(buf, end);
      // Keeps a float recognisable as one: 6.0 is formatted as "6" and becomes "6.0", while a form
      // with a point or an exponent is left alone.
      if (s.find_first_of(".en") == std::string::npos) s += ".0";
      out += s;
      return;
    }
    case Kind::String: QuoteString(out, v.AsString()); return;
    case Kind::List:
    case Kind::Tuple: {
      const bool list = v.kind() == Kind::List;
      const auto& elems = *Sequence(v);
      out.push_back(list ? '[' : '(');
      for (size_t i = 0; i < elems.size(); ++i) {
        if (i) out += ", ";
        ReprInto(out, elems[i], depth + 1);
      }
      // Without the comma, (1,) would print as a parenthesised 1.
      if (!list && elems.size() == 1) out.push_back(',');
      out.push_back(list ? ']' : ')');
      return;
    }
    case Kind::Dict: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, val] : v.As<DictObject>().Items()) {
        if (!first) out += ", ";
        first = false;
        ReprInto(out, k, depth + 1);
        out += ": ";
        ReprInto(out, val, depth + 1);
      }
      out.push_back('}');
      return;
    }
    case Kind::Range: {
      const auto& r = v.As<RangeObject>();
      out += "range(" + std::to_string(r.start) + ", " + std::to_string(r.stop);
      if (r.step != 1) out += ", " + std::to_string(r.step);
      out += ")";
      return;
    }
    case Kind::Function: out += "<function lambda>"; return;
    case Kind::Builtin: {
      const auto& b = v.As<BuiltinObject>();
      out += b.recv.IsNone() ? "<built-in function " : "<built-in method ";
      out += b.name;
      out += ">";
      return;
    }
  }
}

}  // namespace

std::string Repr(const Value& v) {
  std::string out;
  ReprInto(out, v, 0);
  return out;
}

// Only a string at the top level loses its quotes; inside a container it keeps them, so ["a"]
// prints as ["a"].
std::string Str(const Value& v) { return v.kind() == Kind::String ? v.AsString() : Repr(v); }

}  // namespace ondrix::common::starlark
