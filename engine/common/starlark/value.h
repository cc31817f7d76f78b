// Starlark values: None, bool, int, float, string, list, tuple, dict, range and functions.
//
// Small values are held inline; the others share an immutable or per-evaluation object. Values
// made by one evaluation are never seen by another (each evaluation builds its own dictionary of
// attributes), so nothing here is locked. Integers are signed 64-bit: arithmetic that leaves
// that range is an error rather than a silently wrong number.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/result/result.h"

namespace ondrix::common::starlark {

class Object;
class Value;
using ValueResult = corvane::Result<Value>;

enum class Kind : uint8_t { None, Bool, Int, Float, String, List, Tuple, Dict, Range, Function, Builtin };

class Value {
 public:
  Value() = default;  // None
  static Value MakeBool(bool b) {
    Value v;
    v.kind_ = Kind::Bool;
    v.i_ = b;
    return v;
  }
  static Value MakeInt(int64_t i) {
    Value v;
    v.kind_ = Kind::Int;
    v.i_ = i;
    return v;
  }
  static Value MakeFloat(double f) {
    Value v;
    v.kind_ = Kind::Float;
    v.f_ = f;
    return v;
  }
  static Value MakeObject(Kind k, std::shared_ptr<Object> o) {
    Value v;
    v.kind_ = k;
    v.obj_ = std::move(o);
    return v;
  }

  Kind kind() const { return kind_; }
  bool IsNone() const { return kind_ == Kind::None; }
  bool AsBool() const { return i_ != 0; }
  int64_t AsInt() const { return i_; }
  double AsFloat() const { return f_; }
  const std::string& AsString() const;  // Kind::String only
  Object* object() const { return obj_.get(); }
  const std::shared_ptr<Object>& shared() const { return obj_; }
  template <class T>
  T& As() const {
    return *static_cast<T*>(obj_.get());
  }

 private:
  Kind kind_ = Kind::None;
  union {
    int64_t i_ = 0;
    double f_;
  };
  std::shared_ptr<Object> obj_;
};

class Object {
 public:
  virtual ~Object() = default;
  // Drops the values this object holds; run when its evaluation ends, so that reference
  // cycles (a list holding itself, a closure frame holding its lambda) are freed too.
  virtual void ClearRefs() {}
};

namespace detail {
// Records a mutable object made during an evaluation with the thread that runs it.
void Track(const std::shared_ptr<Object>& o);
// Installs the heap of the evaluation running on this OS thread; returns the previous one.
std::vector<std::shared_ptr<Object>>* SetHeap(std::vector<std::shared_ptr<Object>>* heap);
}  // namespace detail

struct StringObject final : Object {
  explicit StringObject(std::string s) : s(std::move(s)) {}
  std::string s;
};

struct ListObject final : Object {
  std::vector<Value> elems;
  int iterating = 0;  // mutation while iterating is an error
  void ClearRefs() override { elems.clear(); }
};

struct TupleObject final : Object {
  std::vector<Value> elems;
};

struct RangeObject final : Object {
  int64_t start = 0, stop = 0, step = 1;
  int64_t Len() const;
  int64_t At(int64_t i) const { return start + i * step; }
};

// Hash and equality of hashable values (checked with Hashable before use as keys).
struct ValueHash {
  size_t operator()(const Value& v) const;
};
struct ValueKeyEq {
  bool operator()(const Value& a, const Value& b) const;
};

// Insertion-ordered hash table.
class DictObject final : public Object {
 public:
  const Value* Get(const Value& key) const;
  // Fails for an unhashable key or while the dictionary is being iterated.
  corvane::Result<void> Set(Value key, Value value);
  // The removed value, or none when absent.
  std::optional<Value> Erase(const Value& key);
  void Clear();
  void ClearRefs() override { Clear(); }
  const std::vector<std::pair<Value, Value>>& Items() const { return entries_; }
  size_t Len() const { return entries_.size(); }
  int iterating = 0;

 private:
  // Small dictionaries (the usual attribute tables) are searched linearly; the hash index is
  // made once they grow past kIndexFrom entries.
  static constexpr size_t kIndexFrom = 8;
  std::optional<size_t> Find(const Value& key) const;
  std::vector<std::pair<Value, Value>> entries_;
  std::unordered_map<Value, size_t, ValueHash, ValueKeyEq> index_;
};

Value None();
Value Bool(bool b);
Value Int(int64_t i);
Value Float(double f);
Value String(std::string s);
Value List(std::vector<Value> elems);
Value Tuple(std::vector<Value> elems);
// Later duplicate keys replace earlier ones; keys must be hashable (strings are).
Value Dict(std::vector<std::pair<Value, Value>> entries);

// The Starlark truth value.
bool Truth(const Value& v);
// "NoneType", "bool", "int", "float", "string", "list", "tuple", "dict", "range", "function",
// "builtin_function_or_method".
std::string_view TypeName(const Value& v);
corvane::Result<void> CheckHashable(const Value& v);
// Equality; fails only for structures nested deeper than the comparison limit (cycles).
corvane::Result<bool> Equal(const Value& a, const Value& b, int depth = 0);
// Negative, zero or positive; fails for values without an order.
corvane::Result<int> Compare(const Value& a, const Value& b, int depth = 0);
// The quoted, escaped form of a string; str() of other values is their repr.
std::string Repr(const Value& v);
std::string Str(const Value& v);

}  // namespace ondrix::common::starlark
