// The built-in functions and the methods of strings, dicts and lists.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <unordered_map>

#include "engine/common/starlark/interp.h"

namespace ondrix::common::starlark {
namespace {

// One parameter of a built-in: its name; a trailing '?' marks it optional.
struct ParamSpec {
  // Specs are written as literals such as "key?", so the optional mark travels with the name and
  // needs no second field.
  std::string_view name;
  bool optional() const { return name.ends_with('?'); }
  // Scripts write keyword names without the '?', so matching and error messages must use this
  // form: "base?" gives "base".
  std::string_view bare() const { return optional() ? name.substr(0, name.size() - 1) : name; }
};

// Binds positional then named arguments to `specs`; absent optional ones stay None and are
// reported through `present` when given.
corvane::Result<void> Unpack(std::string_view fn, Args& a, std::initializer_list<ParamSpec> specs,
                             std::initializer_list<Value*> outs, bool* present = nullptr) {
  // An initializer_list has no indexing, so both are copied into vectors. `specs` and `outs` run
  // in parallel: the output at position i receives the parameter at position i, and a caller must
  // pass as many pointers as specs.
  const std::vector<ParamSpec> ps(specs);
  const std::vector<Value*> os(outs);
  // Records which parameters were given. The value itself cannot tell, because a script may pass
  // None explicitly.
  std::vector<bool> set(ps.size(), false);
  // Checked before the loop below, which indexes `os` and `set` by argument position. With empty
  // specs, as for "islower", a single argument already fails here.
  if (a.positional.size() > ps.size()) {
    return Err(std::string(fn) + ": got " + std::to_string(a.positional.size()) + " arguments, want at most " +
               std::to_string(ps.size()));
  }
  for (size_t i = 0; i < a.positional.size(); ++i) {
    *os[i] = a.positional[i];
    set[i] = true;
  }
  for (auto& [name, v] : a.named) {
    size_t i = 0;
    while (i < ps.size() && ps[i].bare() != name) ++i;
    // The search ran off the end of the specs, so no parameter has this name.
    if (i == ps.size()) return Err(std::string(fn) + ": unexpected keyword argument \"" + name + "\"");
    // Catches a parameter filled twice, either by two keywords or by position and then by keyword,
    // as in int("7", x="8").
    if (set[i]) return Err(std::string(fn) + ": got multiple values for parameter \"" + name + "\"");
    *os[i] = v;
    set[i] = true;
  }
  // Runs after both kinds of argument are bound, since a required parameter may come from either.
  // An absent optional one is left alone, so the value the caller put in the output beforehand
  // acts as its default. `present` must have room for one flag per spec.
  for (size_t i = 0; i < ps.size(); ++i) {
    if (!set[i] && !ps[i].optional())
      return Err(std::string(fn) + ": missing argument for " + std::string(ps[i].bare()));
    if (present) present[i] = set[i];
  }
  return corvane::Ok();
}

// Checks the kind without converting. The result points into `v`, so the caller must keep that
// value alive while it uses the string.
corvane::Result<const std::string*> WantString(std::string_view fn, const Value& v) {
  if (v.kind() != Kind::String) return Err(std::string(fn) + ": got " + std::string(TypeName(v)) + ", want string");
  return &v.AsString();
}

// Booleans pass as integers, so True counts as 1 wherever an index or a limit is wanted. Floats
// are refused, even whole ones such as 2.0.
corvane::Result<int64_t> WantInt(std::string_view fn, const Value& v) {
  if (v.kind() != Kind::Int && v.kind() != Kind::Bool)
    return Err(std::string(fn) + ": got " + std::string(TypeName(v)) + ", want int");
  return v.AsInt();
}

// Wraps a function pointer as a script value. Global built-ins leave `recv` as None, while Method
// passes the object the method was looked up on.
Value Builtin(std::string_view name, BuiltinFn fn, Value recv = None()) {
  return Value::MakeObject(Kind::Builtin, std::make_shared<BuiltinObject>(name, fn, std::move(recv)));
}

// A merge sort that stops at the first failing comparison; std::sort needs a comparison that
// never fails.
corvane::Result<void> SortBy(std::vector<size_t>& order, const std::vector<Value>& keys, bool reverse) {
  // Sorts positions rather than values: `order` holds indices into `keys`, and `keys` itself stays
  // untouched. On failure `order` may be left half sorted, so callers must drop it.
  std::vector<size_t> tmp(order.size());
  // Runs of `width` sorted entries are merged in pairs, then the width doubles. Five entries take
  // three passes, with widths 1, 2 and 4. Zero or one entry needs no pass at all.
  for (size_t width = 1; width < order.size(); width *= 2) {
    for (size_t lo = 0; lo < order.size(); lo += 2 * width) {
      // Both bounds are cut to the end of the data. With 3 entries and width 2, the pair at 0
      // merges [0,2) with [2,3). A last run without a partner has mid equal to hi and is just
      // copied.
      const size_t mid = std::min(lo + width, order.size()), hi = std::min(lo + 2 * width, order.size());
      size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) {
        CORVANE_TRY(c, Compare(keys[order[j]], keys[order[i]]));
        // A tie takes the left entry in both directions, which keeps equal keys in their input
        // order even when reversed. Keys 2, 1, 2 sorted in reverse give the order 0, 2, 1, not 2,
        // 0, 1.
        const bool take_right = reverse ? c > 0 : c < 0;
        tmp[k++] = take_right ? order[j++] : order[i++];
      }
      while (i < mid) tmp[k++] = order[i++];
      while (j < hi) tmp[k++] = order[j++];
    }
    // The pass has filled the whole of `tmp`, so swapping makes it the input of the next pass and
    // reuses the old buffer without copying.
    order.swap(tmp);
  }
  return corvane::Ok();
}

// ---- global built-ins ----

ValueResult fn_len(Interp&, const Value&, Args& a) {
  Value x;
  // Unpack yields a Result without a value, so its error is moved out and wrapped again to fit
  // this function's return type. The other built-ins follow the same pattern.
  if (auto r = Unpack("len", a, {{"x"}}, {&x}); !r) return corvane::Fail(r.take_error());
  CORVANE_TRY(n, Len(x));
  return Int(n);
}

ValueResult fn_str(Interp& in, const Value&, Args& a) {
  Value x;
  if (auto r = Unpack("str", a, {{"x"}}, {&x}); !r) return corvane::Fail(r.take_error());
  // The text has to exist before its size is known, so the charge comes after the conversion. It
  // is one step per 64 bytes, rounded down, so short strings cost nothing here.
  std::string s = Str(x);
  if (auto r = in.Charge(s.size() / 64); !r) return corvane::Fail(r.take_error());
  return String(std::move(s));
}

ValueResult fn_repr(Interp& in, const Value&, Args& a) {
  Value x;
  if (auto r = Unpack("repr", a, {{"x"}}, {&x}); !r) return corvane::Fail(r.take_error());
  std::string s = Repr(x);
  if (auto r = in.Charge(s.size() / 64); !r) return corvane::Fail(r.take_error());
  return String(std::move(s));
}

ValueResult fn_bool(Interp&, const Value&, Args& a) {
  // The initial value serves as the default, so bool() without an argument gives False.
  Value x = Bool(false);
  if (auto r = Unpack("bool", a, {{"x?"}}, {&x}); !r) return corvane::Fail(r.take_error());
  return Bool(Truth(x));
}

// Reads an integer in the given base, or takes the base from the prefix when `base` is 0. The
// order is fixed: white space, then one sign, then the prefix, then the digits, so " -0x1f " in
// base 0 is accepted and gives -31.
corvane::Result<int64_t> ParseInt(std::string_view s, int64_t base) {
  std::string_view t = s;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  bool neg = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    // The sign is taken off here because the digits are read as unsigned. A second sign, as in
    // "+-5", is then rejected as an invalid digit.
    neg = t.front() == '-';
    t.remove_prefix(1);
  }
  // OR with 0x20 folds an ASCII letter to lower case, so "0X" works like "0x". Requiring more than
  // two characters keeps a bare "0x" from counting as a prefix with no digits.
  auto prefixed = [&](char p) { return t.size() > 2 && t[0] == '0' && (t[1] | 0x20) == p; };
  if (base == 0) {
    // Without a prefix base 0 falls back to 10, so "010" reads as ten rather than as octal.
    base = prefixed('x') ? 16 : prefixed('o') ? 8 : prefixed('b') ? 2 : 10;
    if (base != 10) t.remove_prefix(2);
  } else if ((base == 16 && prefixed('x')) || (base == 8 && prefixed('o')) || (base == 2 && prefixed('b'))) {
    // An explicit base accepts its own prefix, so "0xff" and "ff" both give 255 in base 16.
    // from_chars does not skip prefixes by itself.
    t.remove_prefix(2);
  }
  // Must come before from_chars, which requires a base from 2 to 36. Base 0 has been replaced by a
  // real one at this point.
  if (base < 2 || base > 36) return Err("int: base must be an integer >= 2 && <= 36");
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, static_cast<int>(base));
  // `end` must reach the end of the text, otherwise "12ab" would be read as 12. The empty test
  // covers input of only white space or only a sign.
  if (t.empty() || ec != std::errc() || end != t.data() + t.size())
    return Err("int: invalid literal with base " + std::to_string(base) + ": " + std::string(s));
  // The negative range reaches one further than the positive one: a magnitude of
  // 9223372036854775808 is accepted with a minus sign and refused without it.
  if (v > static_cast<uint64_t>(INT64_MAX) + (neg ? 1 : 0)) return Err("int: integer overflow: " + std::string(s));
  // Negating while still unsigned avoids signed overflow. For the magnitude 2^63 the subtraction
  // wraps to 2^63 again, and the cast turns that into INT64_MIN.
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

ValueResult fn_int(Interp&, const Value&, Args& a) {
  // int() without arguments returns this zero. `base` stays None and has no meaning unless
  // `present` says it was given.
  Value x = Int(0), base;
  bool present[2];
  if (auto r = Unpack("int", a, {{"x?"}, {"base?"}}, {&x, &base}, present); !r) return corvane::Fail(r.take_error());
  if (x.kind() == Kind::String) {
    int64_t b = 10;
    // Tests the flag rather than None, so an explicit base=None reaches WantInt and is an error
    // instead of silently meaning 10.
    if (present[1]) {
      CORVANE_TRY(bv, WantInt("int", base));
      b = bv;
    }
    CORVANE_TRY(v, ParseInt(x.AsString(), b));
    return Int(v);
  }
  if (present[1]) return Err("int: can't convert non-string with explicit base");
  if (x.kind() == Kind::Int || x.kind() == Kind::Bool) return Int(x.AsInt());
  if (x.kind() == Kind::Float) {
    // Conversion drops the fraction towards zero, so -2.7 becomes -2, not -3.
    const double d = std::trunc(x.AsFloat());
    // The limits are -2^63 and 2^63 as doubles. The lower one fits an int64_t and is allowed, the
    // upper one does not and is excluded. Infinities and NaN are refused too, because casting an
    // unrepresentable double to an integer is undefined behaviour.
    if (!std::isfinite(d) || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18)
      return Err("int: cannot convert float to int");
    return Int(static_cast<int64_t>(d));
  }
  return Err("int: cannot convert " + std::string(TypeName(x)) + " to int");
}

ValueResult fn_float(Interp&, const Value&, Args& a) {
  Value x = Float(0);
  if (auto r = Unpack("float", a, {{"x?"}}, {&x}); !r) return corvane::Fail(r.take_error());
  if (x.kind() == Kind::Float) return x;
  if (x.kind() == Kind::Int || x.kind() == Kind::Bool) return Float(static_cast<double>(x.AsInt()));
  if (x.kind() == Kind::String) {
    const std::string& s = x.AsString();
    char* end = nullptr;
    const double d = std::strtod(s.c_str(), &end);
    // strtod stops at the first character it cannot use, so `end` must be the end of the string;
    // "1.5x" fails. An empty string needs its own test because there `end` equals both the start
    // and the end.
    if (s.empty() || end != s.c_str() + s.size()) return Err("float: invalid float literal: " + s);
    return Float(d);
  }
  return Err("float: cannot convert " + std::string(TypeName(x)) + " to float");
}

ValueResult fn_type(Interp&, const Value&, Args& a) {
  Value x;
  if (auto r = Unpack("type", a, {{"x"}}, {&x}); !r) return corvane::Fail(r.take_error());
  return String(std::string(TypeName(x)));
}

// Both functions stop at the first element that settles the answer: a true one for any, a false
// one for all. If none does, the result is `all` itself, so an empty iterable gives False for any
// and True for all.
ValueResult AnyAll(Interp& in, Args& a, bool all) {
  Value x;
  if (auto r = Unpack(all ? "all" : "any", a, {{"x"}}, {&x}); !r) return corvane::Fail(r.take_error());
  CORVANE_TRY(elems, Iterate(in, x));
  for (const auto& e : elems) {
    if (Truth(e) != all) return Bool(!all);
  }
  return Bool(all);
}
ValueResult fn_any(Interp& in, const Value&, Args& a) { return AnyAll(in, a, false); }
ValueResult fn_all(Interp& in, const Value&, Args& a) { return AnyAll(in, a, true); }

// Gives one sort key per element, at the same index, so callers can compare keys and return
// elements. The key function runs once per element rather than once per comparison, and its first
// failure ends the work.
corvane::Result<std::vector<Value>> KeysOf(Interp& in, const std::vector<Value>& elems, const Value& key) {
  if (key.IsNone()) return elems;
  std::vector<Value> keys;
  keys.reserve(elems.size());
  for (const auto& e : elems) {
    // Call takes its arguments by non-const reference, so a fresh set is built for each element.
    Args ka;
    ka.positional.push_back(e);
    CORVANE_TRY(k, in.Call(key, ka));
    keys.push_back(std::move(k));
  }
  return keys;
}

ValueResult fn_sorted(Interp& in, const Value&, Args& a) {
  Value x, key, reverse = Bool(false);
  if (auto r = Unpack("sorted", a, {{"iterable"}, {"key?"}, {"reverse?"}}, {&x, &key, &reverse}); !r) {
    return corvane::Fail(r.take_error());
  }
  // Iterate returns a separate vector, so the result is a new list and a key function that changes
  // the original does not disturb the loops here.
  CORVANE_TRY(elems, Iterate(in, x));
  CORVANE_TRY(keys, KeysOf(in, elems, key));
  // Starts as 0, 1, 2 and so on. Sorting indices keeps `elems` and `keys` aligned, where moving
  // the values would mean moving both.
  std::vector<size_t> order(elems.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (auto r = in.Charge(elems.size()); !r) return corvane::Fail(r.take_error());
  if (auto r = SortBy(order, keys, Truth(reverse)); !r) return corvane::Fail(r.take_error());
  std::vector<Value> out;
  out.reserve(elems.size());
  for (size_t i : order) out.push_back(elems[i]);
  return List(std::move(out));
}

ValueResult MinMax(Interp& in, Args& a, bool max) {
  const char* fn = max ? "max" : "min";
  Value key;
  // Arguments are read by hand because the number of positional ones is open, which Unpack cannot
  // express. "key" is the sole keyword accepted.
  for (auto it = a.named.begin(); it != a.named.end(); ++it) {
    if (it->first != "key") return Err(std::string(fn) + ": unexpected keyword argument \"" + it->first + "\"");
    key = it->second;
  }
  if (a.positional.empty()) return Err(std::string(fn) + ": need at least one positional argument");
  std::vector<Value> elems;
  // A single argument is the iterable to search, while two or more are the candidates themselves:
  // max([3, 5]) and max(3, 5) both give 5, and max(3) fails because an integer cannot be iterated.
  if (a.positional.size() == 1) {
    CORVANE_TRY(e, Iterate(in, a.positional[0]));
    elems = std::move(e);
  } else {
    elems = a.positional;
  }
  // Must precede the search, which takes element 0 as its first candidate.
  if (elems.empty()) return Err(std::string(fn) + ": argument is an empty sequence");
  CORVANE_TRY(keys, KeysOf(in, elems, key));
  size_t best = 0;
  for (size_t i = 1; i < elems.size(); ++i) {
    CORVANE_TRY(c, Compare(keys[i], keys[best]));
    // The comparison is strict, so among equal keys the earliest element wins for both min and
    // max.
    if (max ? c > 0 : c < 0) best = i;
  }
  return elems[best];
}
ValueResult fn_min(Interp& in, const Value&, Args& a) { return MinMax(in, a, false); }
ValueResult fn_max(Interp& in, const Value&, Args& a) { return MinMax(in, a, true); }

ValueResult fn_range(Interp&, const Value&, Args& a) {
  if (!a.named.empty()) return Err("range: unexpected keyword arguments");
  if (a.positional.empty() || a.positional.size() > 3)
    return Err("range: got " + std::to_string(a.positional.size()) + " arguments, want 1 to 3");
  // The object stores bounds and step, not elements, so creating a range costs the same whatever
  // its length. Parts not given keep the object's own initial values.
  auto o = std::make_shared<RangeObject>();
  std::vector<int64_t> n;
  for (const auto& v : a.positional) {
    CORVANE_TRY(i, WantInt("range", v));
    n.push_back(i);
  }
  // A lone argument is the stop; with two or three, the first is the start. So range(5) and
  // range(0, 5) both set stop to 5.
  if (n.size() == 1) {
    o->stop = n[0];
  } else {
    o->start = n[0], o->stop = n[1];
    if (n.size() == 3) o->step = n[2];
  }
  if (o->step == 0) return Err("range: step argument must not be zero");
  // Lengths beyond 64 bits cannot be represented; such ranges are refused.
  const __int128 span =
      o->step > 0 ? static_cast<__int128>(o->stop) - o->start : static_cast<__int128>(o->start) - o->stop;
  // The distance is computed in 128 bits because stop minus start can itself overflow 64, for
  // example from INT64_MIN to INT64_MAX. The test looks at the distance without dividing by the
  // step. A negative distance, as in range(5, 0), passes.
  if (span > INT64_MAX) return Err("range: too many elements");
  return Value::MakeObject(Kind::Range, std::move(o));
}

ValueResult fn_enumerate(Interp& in, const Value&, Args& a) {
  Value x, start = Int(0);
  if (auto r = Unpack("enumerate", a, {{"x"}, {"start?"}}, {&x, &start}); !r) return corvane::Fail(r.take_error());
  CORVANE_TRY(s, WantInt("enumerate", start));
  CORVANE_TRY(elems, Iterate(in, x));
  // Charged before the tuples are built, so a run that is out of steps fails without allocating
  // them.
  if (auto r = in.Charge(elems.size()); !r) return corvane::Fail(r.take_error());
  std::vector<Value> out;
  // Numbers count up from `start`: enumerate(["a", "b"], 1) gives (1, "a") and (2, "b").
  for (size_t i = 0; i < elems.size(); ++i) out.push_back(Tuple({Int(s + static_cast<int64_t>(i)), elems[i]}));
  return List(std::move(out));
}

ValueResult fn_zip(Interp& in, const Value&, Args& a) {
  if (!a.named.empty()) return Err("zip: unexpected keyword arguments");
  std::vector<std::vector<Value>> lists;
  // Begins at the largest size so that the first argument's length replaces it. The final value is
  // the length of the shortest argument, and longer ones are cut to it.
  size_t n = SIZE_MAX;
  for (const auto& v : a.positional) {
    CORVANE_TRY(elems, Iterate(in, v));
    n = std::min(n, elems.size());
    lists.push_back(std::move(elems));
  }
  // With no arguments `n` would still be SIZE_MAX and the loop below would build tuples without
  // end; zip() gives an empty list instead.
  if (lists.empty()) n = 0;
  // The charge counts the values placed in tuples: three lists of which the shortest has 10
  // elements cost 30 steps.
  if (auto r = in.Charge(n * lists.size()); !r) return corvane::Fail(r.take_error());
  std::vector<Value> out;
  for (size_t i = 0; i < n; ++i) {
    std::vector<Value> t;
    for (auto& l : lists) t.push_back(l[i]);
    out.push_back(Tuple(std::move(t)));
  }
  return List(std::move(out));
}

ValueResult fn_list(Interp& in, const Value&, Args& a) {
  // list() without an argument iterates this empty tuple and so gives an empty list.
  Value x = Tuple({});
  if (auto r = Unpack("list", a, {{"x?"}}, {&x}); !r) return corvane::Fail(r.take_error());
  CORVANE_TRY(elems, Iterate(in, x));
  if (auto r = in.Charge(elems.size()); !r) return corvane::Fail(r.take_error());
  return List(std::move(elems));
}

ValueResult fn_tuple(Interp& in, const Value&, Args& a) {
  Value x = Tuple({});
  if (auto r = Unpack("tuple", a, {{"x?"}}, {&x}); !r) return corvane::Fail(r.take_error());
  // A tuple cannot change after it is built, so the same object can be returned instead of a copy.
  // fn_list has no such shortcut, because its caller expects a list of its own.
  if (x.kind() == Kind::Tuple) return x;
  CORVANE_TRY(elems, Iterate(in, x));
  if (auto r = in.Charge(elems.size()); !r) return corvane::Fail(r.take_error());
  return Tuple(std::move(elems));
}

// Shared by dict() and the update method; `fn` just names the caller in errors. The positional
// source goes first and the keywords after it. Entries are stored as they are read, so when a
// later one fails the earlier ones stay in `d`.
corvane::Result<void> UpdateDict(Interp& in, DictObject& d, const std::vector<Value>& positional,
                                 const std::vector<std::pair<std::string, Value>>& named, std::string_view fn) {
  if (positional.size() > 1)
    return Err(std::string(fn) + ": got " + std::to_string(positional.size()) + " arguments, want at most 1");
  if (!positional.empty()) {
    const Value& src = positional[0];
    if (src.kind() == Kind::Dict) {
      // Copy first: the source may be the dictionary itself.
      const auto items = src.As<DictObject>().Items();
      if (auto r = in.Charge(items.size()); !r) return r;
      for (const auto& [k, v] : items) {
        if (auto r = d.Set(k, v); !r) return r;
      }
    } else {
      CORVANE_TRY(pairs, Iterate(in, src));
      for (const auto& p : pairs) {
        // The pair may be any iterable of two values, so ["a", 1] works as well as ("a", 1). A
        // two-letter string does not, because strings are not iterable.
        CORVANE_TRY(kv, Iterate(in, p));
        if (kv.size() != 2)
          return Err(std::string(fn) + ": dictionary update sequence element has length " + std::to_string(kv.size()) +
                     ", want 2");
        if (auto r = d.Set(kv[0], kv[1]); !r) return r;
      }
    }
  }
  // Applied last so that a keyword overrides the same key from the positional source: dict({"a":
  // 1}, a=2) ends with "a" set to 2.
  for (const auto& [k, v] : named) {
    if (auto r = d.Set(String(k), v); !r) return r;
  }
  return corvane::Ok();
}

ValueResult fn_dict(Interp& in, const Value&, Args& a) {
  // Comes from NewDict rather than make_shared so that the dictionary is tracked with the running
  // evaluation.
  auto d = NewDict();
  if (auto r = UpdateDict(in, *d, a.positional, a.named, "dict"); !r) return corvane::Fail(r.take_error());
  return Value::MakeObject(Kind::Dict, std::move(d));
}

ValueResult fn_hasattr(Interp&, const Value&, Args& a) {
  Value x, name;
  if (auto r = Unpack("hasattr", a, {{"x"}, {"name"}}, {&x, &name}); !r) return corvane::Fail(r.take_error());
  CORVANE_TRY(n, WantString("hasattr", name));
  // Asks the same lookup that getattr uses, so the two agree. Values other than strings, dicts and
  // lists have no methods, and the answer for them is False.
  return Bool(Method(x, *n).has_value());
}

ValueResult fn_getattr(Interp&, const Value&, Args& a) {
  Value x, name, dflt;
  bool present[3];
  if (auto r = Unpack("getattr", a, {{"x"}, {"name"}, {"default?"}}, {&x, &name, &dflt}, present); !r) {
    return corvane::Fail(r.take_error());
  }
  CORVANE_TRY(n, WantString("getattr", name));
  if (auto m = Method(x, *n)) return *m;
  // The flag separates getattr(x, "y", None), which returns None, from the call without a default,
  // which is an error.
  if (present[2]) return dflt;
  return Err(std::string(TypeName(x)) + " has no ." + *n + " field or method");
}

ValueResult fn_reversed(Interp& in, const Value&, Args& a) {
  Value x;
  if (auto r = Unpack("reversed", a, {{"sequence"}}, {&x}); !r) return corvane::Fail(r.take_error());
  CORVANE_TRY(elems, Iterate(in, x));
  // Reverses the vector from Iterate, so the list passed in keeps its order.
  std::reverse(elems.begin(), elems.end());
  return List(std::move(elems));
}

ValueResult fn_abs(Interp&, const Value&, Args& a) {
  Value x;
  if (auto r = Unpack("abs", a, {{"x"}}, {&x}); !r) return corvane::Fail(r.take_error());
  if (x.kind() == Kind::Float) return Float(std::fabs(x.AsFloat()));
  CORVANE_TRY(i, WantInt("abs", x));
  // INT64_MIN has no positive counterpart in 64 bits, and negating it would be undefined
  // behaviour.
  if (i == INT64_MIN) return Err("abs: integer overflow");
  // Booleans have passed WantInt as integers, so abs(True) gives the integer 1.
  return Int(i < 0 ? -i : i);
}

// ---- string methods ----

const std::string& S(const Value& recv) { return recv.AsString(); }

// An empty string gives false, so "".isdigit() is False. The loop variable is unsigned because the
// ctype functions have undefined behaviour for negative values, which a plain char may hold for
// bytes above 127.
bool AllChars(const std::string& s, int (*pred)(int)) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

// Defines one method without arguments from a ctype predicate. The name is used twice: pasted into
// the function name, as in str_isdigit, and turned into a string for Unpack's error messages.
#define STR_PRED(NAME, PRED)                                                         \
  ValueResult str_##NAME(Interp&, const Value& recv, Args& a) {                      \
    if (auto r = Unpack(#NAME, a, {}, {}); !r) return corvane::Fail(r.take_error()); \
    return Bool(AllChars(S(recv), PRED));                                            \
  }
STR_PRED(isalnum, isalnum)
STR_PRED(isalpha, isalpha)
STR_PRED(isdigit, isdigit)
STR_PRED(isspace, isspace)
#undef STR_PRED

ValueResult str_islower(Interp&, const Value& recv, Args& a) {
  if (auto r = Unpack("islower", a, {}, {}); !r) return corvane::Fail(r.take_error());
  // Characters without case neither help nor harm, but at least one lower-case letter must be
  // seen: "a1" gives True, "12" and "" give False.
  bool cased = false;
  for (unsigned char c : S(recv)) {
    if (std::isupper(c)) return Bool(false);
    cased |= std::islower(c) != 0;
  }
  return Bool(cased);
}

ValueResult str_isupper(Interp&, const Value& recv, Args& a) {
  if (auto r = Unpack("isupper", a, {}, {}); !r) return corvane::Fail(r.take_error());
  bool cased = false;
  for (unsigned char c : S(recv)) {
    if (std::islower(c)) return Bool(false);
    cased |= std::isupper(c) != 0;
  }
  return Bool(cased);
}

ValueResult str_istitle(Interp&, const Value& recv, Args& a) {
  if (auto r = Unpack("istitle", a, {}, {}); !r) return corvane::Fail(r.take_error());
  // An upper-case letter must follow a character without case, or start the string, and a
  // lower-case letter must follow a cased one. "Hello World" passes, while "HEllo" fails at E and
  // "hello" at its first letter.
  bool cased = false, prev_cased = false;
  for (unsigned char c : S(recv)) {
    if (std::isupper(c)) {
      if (prev_cased) return Bool(false);
      prev_cased = cased = true;
    } else if (std::islower(c)) {
      if (!prev_cased) return Bool(false);
      prev_cased = cased = true;
    } else {
      // Digits, spaces and punctuation end a word, so the next letter has to be upper case. That
      // makes "It's" fail at the s.
      prev_cased = false;
    }
  }
  return Bool(cased);
}

// Common body of the case conversions. `mode` is 0 for lower, 1 for upper, 2 for capitalize and 3
// for title. Conversion goes byte by byte, so the length does not change.
ValueResult MapChars(Interp& in, const Value& recv, Args& a, std::string_view name, int mode) {
  if (auto r = Unpack(name, a, {}, {}); !r) return corvane::Fail(r.take_error());
  std::string s = S(recv);
  if (auto r = in.Charge(s.size() / 64); !r) return corvane::Fail(r.take_error());
  bool word_start = true;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (mode) {
      case 0: s[i] = static_cast<char>(std::tolower(c)); break;
      case 1: s[i] = static_cast<char>(std::toupper(c)); break;
      // The first byte is raised and the rest lowered, so "hELLO" becomes "Hello". If the first
      // byte is no letter, no later one is raised in its place.
      case 2: s[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c)); break;
      case 3:
        s[i] = static_cast<char>(word_start ? std::toupper(c) : std::tolower(c));
        // A byte that is not a letter starts a new word, including an apostrophe or a digit:
        // "it's" becomes "It'S" and "3d" becomes "3D".
        word_start = !std::isalpha(c);
        break;
    }
  }
  return String(std::move(s));
}
ValueResult str_lower(Interp& in, const Value& recv, Args& a) { return MapChars(in, recv, a, "lower", 0); }
ValueResult str_upper(Interp& in, const Value& recv, Args& a) { return MapChars(in, recv, a, "upper", 1); }
ValueResult str_capitalize(Interp& in, const Value& recv, Args& a) { return MapChars(in, recv, a, "capitalize", 2); }
ValueResult str_title(Interp& in, const Value& recv, Args& a) { return MapChars(in, recv, a, "title", 3); }

// The [start:end] window of a string method's optional bounds, clamped as slices are.
corvane::Result<std::pair<size_t, size_t>> Window(std::string_view fn, const std::string& s, const Value& start,
                                                  const Value& end) {
  const auto n = static_cast<int64_t>(s.size());
  // None gives the default, a negative bound counts from the end, and the result is held within 0
  // and the length. For "hello", start -3 becomes 2 and end 10 becomes 5.
  auto clamp = [&](const Value& v, int64_t dflt) -> corvane::Result<int64_t> {
    if (v.IsNone()) return dflt;
    CORVANE_TRY(i, WantInt(fn, v));
    if (i < 0) i = std::max<int64_t>(0, i + n);
    return std::min(i, n);
  };
  CORVANE_TRY(b, clamp(start, 0));
  CORVANE_TRY(e, clamp(end, n));
  // Raising the end to the start keeps the length from going negative, which as a size_t would be
  // huge. For "hello" with start 4 and end 2 the window is empty, at 4.
  return std::pair<size_t, size_t>(static_cast<size_t>(b), static_cast<size_t>(std::max(b, e)));
}

// Common body of the four searches. `last` picks the rightmost match and `raise` turns a miss into
// an error instead of -1.
ValueResult Find(Interp& in, const Value& recv, Args& a, std::string_view fn, bool last, bool raise) {
  Value sub, start, end;
  if (auto r = Unpack(fn, a, {{"sub"}, {"start?"}, {"end?"}}, {&sub, &start, &end}); !r)
    return corvane::Fail(r.take_error());
  // `needle` points into `sub`, which lives until the function returns.
  CORVANE_TRY(needle, WantString(fn, sub));
  const std::string& s = S(recv);
  CORVANE_TRY(w, Window(fn, s, start, end));
  if (auto r = in.Charge(s.size() / 64); !r) return corvane::Fail(r.take_error());
  const std::string_view hay = std::string_view(s).substr(w.first, w.second - w.first);
  const size_t i = last ? hay.rfind(*needle) : hay.find(*needle);
  if (i == std::string_view::npos) {
    if (raise) return Err(std::string(fn) + ": substring not found");
    return Int(-1);
  }
  // The match is found relative to the window, so its start is added back: "banana".find("a", 2)
  // finds 1 in "nana" and returns 3.
  return Int(static_cast<int64_t>(i + w.first));
}
ValueResult str_find(Interp& in, const Value& r, Args& a) { return Find(in, r, a, "find", false, false); }
ValueResult str_rfind(Interp& in, const Value& r, Args& a) { return Find(in, r, a, "rfind", true, false); }
ValueResult str_index(Interp& in, const Value& r, Args& a) { return Find(in, r, a, "index", false, true); }
ValueResult str_rindex(Interp& in, const Value& r, Args& a) { return Find(in, r, a, "rindex", true, true); }

ValueResult str_count(Interp& in, const Value& recv, Args& a) {
  Value sub, start, end;
  if (auto r = Unpack("count", a, {{"sub"}, {"start?"}, {"end?"}}, {&sub, &start, &end}); !r)
    return corvane::Fail(r.take_error());
  CORVANE_TRY(needle, WantString("count", sub));
  const std::string& s = S(recv);
  CORVANE_TRY(w, Window("count", s, start, end));
  if (auto r = in.Charge(s.size() / 64); !r) return corvane::Fail(r.take_error());
  const std::string_view hay = std::string_view(s).substr(w.first, w.second - w.first);
  // An empty pattern matches before each byte and at the end, so "abc" gives 4. It must be handled
  // apart, because the loop below would advance by zero and not finish.
  if (needle->empty()) return Int(static_cast<int64_t>(hay.size() + 1));
  int64_t n = 0;
  // The search resumes after the whole match, so matches do not overlap: "aaaa" holds "aa" twice,
  // at 0 and 2.
  for (size_t i = hay.find(*needle); i != std::string_view::npos; i = hay.find(*needle, i + needle->size())) ++n;
  return Int(n);
}

ValueResult PrefixSuffix(const Value& recv, Args& a, std::string_view fn, bool prefix) {
  Value x, start, end;
  if (auto r = Unpack(fn, a, {{"x"}, {"start?"}, {"end?"}}, {&x, &start, &end}); !r)
    return corvane::Fail(r.take_error());
  const std::string& s = S(recv);
  CORVANE_TRY(w, Window(fn, s, start, end));
  const std::string_view hay = std::string_view(s).substr(w.first, w.second - w.first);
  std::vector<Value> options;
  // A tuple offers several alternatives, and one match is enough; an empty tuple gives False. A
  // list is not taken as alternatives and fails in WantString.
  if (x.kind() == Kind::Tuple) {
    options = x.As<TupleObject>().elems;
  } else {
    options.push_back(x);
  }
  for (const auto& o : options) {
    // The type is checked as each option is reached, so a match returns before a later option of
    // the wrong type is looked at.
    CORVANE_TRY(p, WantString(fn, o));
    if (prefix ? hay.starts_with(*p) : hay.ends_with(*p)) return Bool(true);
  }
  return Bool(false);
}
ValueResult str_startswith(Interp&, const Value& r, Args& a) { return PrefixSuffix(r, a, "startswith", true); }
ValueResult str_endswith(Interp&, const Value& r, Args& a) { return PrefixSuffix(r, a, "endswith", false); }

ValueResult Strip(const Value& recv, Args& a, std::string_view fn, bool left, bool right) {
  Value chars;
  if (auto r = Unpack(fn, a, {{"cutset?"}}, {&chars}); !r) return corvane::Fail(r.take_error());
  std::string set = " \t\n\v\f\r";
  // The argument is a set of characters, not a prefix or suffix: stripping "xy" from "yxaxy"
  // leaves "a". An empty set removes nothing, unlike None, which means white space.
  if (!chars.IsNone()) {
    CORVANE_TRY(c, WantString(fn, chars));
    set = *c;
  }
  std::string_view s = S(recv);
  if (left) {
    const size_t b = s.find_first_not_of(set);
    // npos means that the string consists wholly of characters from the set, so nothing is left.
    // The right-hand case below works the same way, also on a view already emptied here.
    s = b == std::string_view::npos ? std::string_view() : s.substr(b);
  }
  if (right) {
    const size_t e = s.find_last_not_of(set);
    s = e == std::string_view::npos ? std::string_view() : s.substr(0, e + 1);
  }
  return String(std::string(s));
}
ValueResult str_strip(Interp&, const Value& r, Args& a) { return Strip(r, a, "strip", true, true); }
ValueResult str_lstrip(Interp&, const Value& r, Args& a) { return Strip(r, a, "lstrip", true, false); }
ValueResult str_rstrip(Interp&, const Value& r, Args& a) { return Strip(r, a, "rstrip", false, true); }

ValueResult RemoveAffix(const Value& recv, Args& a, std::string_view fn, bool prefix) {
  Value x;
  if (auto r = Unpack(fn, a, {{"x"}}, {&x}); !r) return corvane::Fail(r.take_error());
  CORVANE_TRY(p, WantString(fn, x));
  std::string_view s = S(recv);
  // At most one copy is taken off: removing the prefix "a" from "aab" leaves "ab". A string
  // without the affix comes back unchanged.
  if (prefix && s.starts_with(*p)) s.remove_prefix(p->size());
  if (!prefix && s.ends_with(*p)) s.remove_suffix(p->size());
  return String(std::string(s));
}
ValueResult str_removeprefix(Interp&, const Value& r, Args& a) { return RemoveAffix(r, a, "removeprefix", true); }
ValueResult str_removesuffix(Interp&, const Value& r, Args& a) { return RemoveAffix(r, a, "removesuffix", false); }

ValueResult str_replace(Interp& in, const Value& recv, Args& a) {
  Value oldv, newv, countv;
  if (auto r = Unpack("replace", a, {{"old"}, {"new"}, {"count?"}}, {&oldv, &newv, &countv}); !r)
    return corvane::Fail(r.take_error());
  CORVANE_TRY(o, WantString("replace", oldv));
  CORVANE_TRY(n, WantString("replace", newv));
  // A negative limit means no limit, and that also holds for a negative count from the script. A
  // count of 0 skips the loop, and the text is copied whole at the end.
  int64_t limit = -1;
  if (!countv.IsNone()) {
    CORVANE_TRY(c, WantInt("replace", countv));
    limit = c;
  }
  const std::string& s = S(recv);
  std::string out;
  size_t i = 0;
  int64_t done = 0;
  while (limit < 0 || done < limit) {
    size_t j;
    if (o->empty()) {
      // An empty pattern matches between every two bytes and at both ends.
      if (i > s.size()) break;
      j = i;
    } else {
      j = s.find(*o, i);
      if (j == std::string::npos) break;
    }
    out.append(s, i, j - i);
    out += *n;
    ++done;
    if (o->empty()) {
      // For an empty pattern the byte after the match is copied here, and the position moves past
      // it so that the loop advances. Replacing "" by "-" in "ab" builds "-a", then "-a-b", then
      // "-a-b-".
      if (j < s.size()) out.push_back(s[j]);
      i = j + 1;
    } else {
      i = j + o->size();
    }
    // Tested inside the loop so that a long replacement used many times stops soon after the
    // limit, instead of building the full result first.
    if (out.size() > static_cast<size_t>(kMaxCollection)) return Err("replace: result too large");
  }
  // Copies what follows the last replacement. The test is needed because an empty pattern can
  // leave `i` one past the size, and append throws for such a position.
  if (i < s.size()) out.append(s, i, std::string::npos);
  if (auto r = in.Charge(out.size() / 64 + static_cast<uint64_t>(done)); !r) return corvane::Fail(r.take_error());
  return String(std::move(out));
}

// Common body of split and rsplit. The direction matters only when maxsplit is reached: it decides
// at which end the unsplit remainder stays. A negative maxsplit means no limit.
ValueResult Split(Interp& in, const Value& recv, Args& a, std::string_view fn, bool from_right) {
  Value sepv, maxv;
  if (auto r = Unpack(fn, a, {{"sep?"}, {"maxsplit?"}}, {&sepv, &maxv}); !r) return corvane::Fail(r.take_error());
  int64_t max = -1;
  if (!maxv.IsNone()) {
    CORVANE_TRY(m, WantInt(fn, maxv));
    max = m;
  }
  const std::string& s = S(recv);
  std::vector<std::string> parts;
  if (sepv.IsNone()) {
    // Runs of white space separate; leading and trailing space gives no empty parts.
    std::vector<std::pair<size_t, size_t>> words;
    for (size_t i = 0; i < s.size();) {
      while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
      // Reached when the remaining text is white space, so no empty word is added. A blank or
      // empty string therefore gives an empty list.
      if (i == s.size()) break;
      size_t j = i;
      while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
      words.emplace_back(i, j);
      i = j;
    }
    // Cutting `max` times gives at most max + 1 parts, so the limit matters only when there are
    // more words than that. With three words, maxsplit 2 still separates them all.
    if (max >= 0 && static_cast<int64_t>(words.size()) > max + 1) {
      if (!from_right) {
        for (int64_t k = 0; k < max; ++k)
          parts.push_back(s.substr(words[static_cast<size_t>(k)].first,
                                   words[static_cast<size_t>(k)].second - words[static_cast<size_t>(k)].first));
        // The remainder is taken from the original text, which keeps the spacing inside it: "a b
        // c" with maxsplit 1 gives "a" and "b  c". Trailing space is removed.
        std::string rest = s.substr(words[static_cast<size_t>(max)].first);
        while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.back()))) rest.pop_back();
        parts.push_back(rest);
      } else {
        // The last `max` words are split off and the `keep` words before them stay together. "a b
        // c" with maxsplit 1 has keep 2 and gives "a b" and "c".
        const size_t keep = words.size() - static_cast<size_t>(max);
        std::string rest = s.substr(0, words[keep - 1].second);
        const size_t b = rest.find_first_not_of(" \t\n\v\f\r");
        parts.push_back(b == std::string::npos ? std::string() : rest.substr(b));
        for (size_t k = keep; k < words.size(); ++k)
          parts.push_back(s.substr(words[k].first, words[k].second - words[k].first));
      }
    } else {
      for (const auto& [b, e] : words) parts.push_back(s.substr(b, e - b));
    }
  } else {
    CORVANE_TRY(sep, WantString(fn, sepv));
    // An empty separator would match at the same place again and again, so it is refused before
    // the loops.
    if (sep->empty()) return Err(std::string(fn) + ": empty separator");
    if (!from_right) {
      size_t i = 0;
      // The number of parts so far equals the number of cuts made, so it can be compared with the
      // limit directly.
      while (max < 0 || static_cast<int64_t>(parts.size()) < max) {
        const size_t j = s.find(*sep, i);
        if (j == std::string::npos) break;
        parts.push_back(s.substr(i, j - i));
        i = j + sep->size();
      }
      // The rest after the last separator is added even when empty, so "a," gives "a" and "", and
      // an empty string gives one empty part.
      parts.push_back(s.substr(i));
    } else {
      size_t end = s.size();
      std::vector<std::string> rev;
      while (max < 0 || static_cast<int64_t>(rev.size()) < max) {
        // Keeps the unsigned subtraction on the next line from wrapping when less text than one
        // separator remains.
        if (end < sep->size()) break;
        // A match must end at or before `end`, so that it does not overlap text already split off.
        // For "a,b,c" with maxsplit 1, the search starts at 4, finds 3, yields "c" and leaves
        // "a,b".
        const size_t j = s.rfind(*sep, end - sep->size());
        if (j == std::string::npos) break;
        rev.push_back(s.substr(j + sep->size(), end - j - sep->size()));
        end = j;
      }
      parts.push_back(s.substr(0, end));
      // The parts were collected from right to left, so they are put back in reverse to restore
      // text order.
      parts.insert(parts.end(), rev.rbegin(), rev.rend());
    }
  }
  if (auto r = in.Charge(parts.size() + s.size() / 64); !r) return corvane::Fail(r.take_error());
  std::vector<Value> out;
  out.reserve(parts.size());
  for (auto& p : parts) out.push_back(String(std::move(p)));
  return List(std::move(out));
}
ValueResult str_split(Interp& in, const Value& r, Args& a) { return Split(in, r, a, "split", false); }
ValueResult str_rsplit(Interp& in, const Value& r, Args& a) { return Split(in, r, a, "rsplit", true); }

ValueResult str_splitlines(Interp& in, const Value& recv, Args& a) {
  Value keepv = Bool(false);
  if (auto r = Unpack("splitlines", a, {{"keepends?"}}, {&keepv}); !r) return corvane::Fail(r.take_error());
  const bool keep = Truth(keepv);
  const std::string& s = S(recv);
  std::vector<Value> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    while (j < s.size() && s[j] != '\n' && s[j] != '\r') ++j;
    size_t next = j;
    // A carriage return followed by a newline counts as one line end. In "a\r\nb\n" the first line
    // ends at 1 and the next starts at 3. Without this, an empty line would appear between them.
    if (j < s.size()) next = (s[j] == '\r' && j + 1 < s.size() && s[j + 1] == '\n') ? j + 2 : j + 1;
    out.push_back(String(s.substr(i, (keep ? next : j) - i)));
    // The loop ends once `next` reaches the size, so a final line end adds no empty line: "a\n"
    // gives just "a".
    i = next;
  }
  if (auto r = in.Charge(out.size() + s.size() / 64); !r) return corvane::Fail(r.take_error());
  return List(std::move(out));
}

ValueResult Partition(const Value& recv, Args& a, std::string_view fn, bool last) {
  Value sepv;
  if (auto r = Unpack(fn, a, {{"sep"}}, {&sepv}); !r) return corvane::Fail(r.take_error());
  CORVANE_TRY(sep, WantString(fn, sepv));
  if (sep->empty()) return Err(std::string(fn) + ": empty separator");
  const std::string& s = S(recv);
  const size_t i = last ? s.rfind(*sep) : s.find(*sep);
  if (i == std::string::npos) {
    // When the separator is missing, the whole text goes to the side where the search would have
    // ended: last for rpartition, first for partition.
    if (last) return Tuple({String(""), String(""), String(s)});
    return Tuple({String(s), String(""), String("")});
  }
  // The separator is cut out once and returned in the middle: "a.b.c" gives ("a", ".", "b.c") from
  // the left and ("a.b", ".", "c") from the right.
  return Tuple({String(s.substr(0, i)), String(*sep), String(s.substr(i + sep->size()))});
}
ValueResult str_partition(Interp&, const Value& r, Args& a) { return Partition(r, a, "partition", false); }
ValueResult str_rpartition(Interp&, const Value& r, Args& a) { return Partition(r, a, "rpartition", true); }

ValueResult str_join(Interp& in, const Value& recv, Args& a) {
  Value x;
  if (auto r = Unpack("join", a, {{"iterable"}}, {&x}); !r) return corvane::Fail(r.take_error());
  CORVANE_TRY(elems, Iterate(in, x));
  std::string out;
  for (size_t i = 0; i < elems.size(); ++i) {
    if (elems[i].kind() != Kind::String)
      return Err("join: in list, want string, got " + std::string(TypeName(elems[i])));
    // The separator goes in front of each element except the first, so a single element comes back
    // without it and an empty iterable gives "".
    if (i) out += S(recv);
    out += elems[i].AsString();
    if (out.size() > static_cast<size_t>(kMaxCollection)) return Err("join: result too large");
  }
  if (auto r = in.Charge(out.size() / 64 + elems.size()); !r) return corvane::Fail(r.take_error());
  return String(std::move(out));
}

ValueResult str_elems(Interp& in, const Value& recv, Args& a) {
  if (auto r = Unpack("elems", a, {}, {}); !r) return corvane::Fail(r.take_error());
  const std::string& s = S(recv);
  // One step per byte rather than per 64, because each byte becomes a string value of its own.
  if (auto r = in.Charge(s.size()); !r) return corvane::Fail(r.take_error());
  std::vector<Value> out;
  // Splits by bytes, so a character that UTF-8 encodes in several bytes gives several elements.
  for (char c : s) out.push_back(String(std::string(1, c)));
  return List(std::move(out));
}

// "{}", "{0}", "{name}", with the conversions !s and !r; "{{" and "}}" are literal braces.
ValueResult str_format(Interp& in, const Value& recv, Args& a) {
  const std::string& f = S(recv);
  std::string out;
  size_t auto_index = 0;
  // One format string must number its fields either automatically or by hand. Named fields set
  // neither flag and can be mixed with both.
  bool used_auto = false, used_manual = false;
  for (size_t i = 0; i < f.size(); ++i) {
    const char c = f[i];
    if (c == '}') {
      // A closing brace that ends a field is consumed together with the field, so one met here has
      // to be doubled.
      if (i + 1 < f.size() && f[i + 1] == '}') {
        out.push_back('}'), ++i;
        continue;
      }
      return Err("format: single '}' in format");
    }
    if (c != '{') {
      out.push_back(c);
      continue;
    }
    // Checked before the search for the closing brace, otherwise "{{" would be read as the start
    // of a field.
    if (i + 1 < f.size() && f[i + 1] == '{') {
      out.push_back('{'), ++i;
      continue;
    }
    const size_t close = f.find('}', i);
    if (close == std::string::npos) return Err("format: unmatched '{' in format");
    std::string field = f.substr(i + 1, close - i - 1);
    // Leaves `i` on the closing brace, and the loop's increment then steps past it.
    i = close;
    char conv = 's';
    if (const size_t bang = field.find('!'); bang != std::string::npos) {
      // Exactly one letter may follow the '!' and it must end the field. For "0!r" the mark is at
      // 1 and the size is 3, so conv becomes 'r' and the field shrinks to "0". In "{!r}" the field
      // becomes empty and is numbered automatically.
      if (bang + 2 != field.size() || (field[bang + 1] != 's' && field[bang + 1] != 'r'))
        return Err("format: unknown conversion in " + field);
      conv = field[bang + 1];
      field.resize(bang);
    }
    if (field.find(':') != std::string::npos) return Err("format: format specifications are not supported");
    const Value* v = nullptr;
    // An empty field takes the next positional argument: "{}-{}" reads arguments 0 and 1.
    // Arguments that no field uses are ignored.
    if (field.empty()) {
      if (used_manual) return Err("format: cannot switch from manual field numbering to automatic");
      used_auto = true;
      if (auto_index >= a.positional.size()) return Err("format: tuple index out of range");
      v = &a.positional[auto_index++];
    } else if (std::isdigit(static_cast<unsigned char>(field[0]))) {
      if (used_auto) return Err("format: cannot switch from automatic field numbering to manual");
      used_manual = true;
      // A leading digit commits the field to being a number, so "1a" is an error rather than a
      // keyword name.
      CORVANE_TRY(k, ParseInt(field, 10));
      if (k < 0 || static_cast<size_t>(k) >= a.positional.size()) return Err("format: tuple index out of range");
      v = &a.positional[static_cast<size_t>(k)];
    } else {
      for (const auto& [name, val] : a.named) {
        if (name == field) v = &val;
      }
      if (!v) return Err("format: keyword " + field + " not found");
    }
    out += conv == 'r' ? Repr(*v) : Str(*v);
    if (out.size() > static_cast<size_t>(kMaxCollection)) return Err("format: result too large");
  }
  if (auto r = in.Charge(out.size() / 64); !r) return corvane::Fail(r.take_error());
  return String(std::move(out));
}

// ---- dict methods ----

DictObject& D(const Value& recv) { return recv.As<DictObject>(); }

ValueResult dict_get(Interp&, const Value& recv, Args& a) {
  Value key, dflt;
  if (auto r = Unpack("get", a, {{"key"}, {"default?"}}, {&key, &dflt}); !r) return corvane::Fail(r.take_error());
  // Tested before the lookup so that an unhashable key, such as a list, is reported as an error
  // instead of looking like a missing key.
  if (auto r = CheckHashable(key); !r) return corvane::Fail(r.take_error());
  if (const Value* v = D(recv).Get(key)) return *v;
  return dflt;
}

ValueResult dict_keys(Interp& in, const Value& recv, Args& a) {
  if (auto r = Unpack("keys", a, {}, {}); !r) return corvane::Fail(r.take_error());
  if (auto r = in.Charge(D(recv).Len()); !r) return corvane::Fail(r.take_error());
  // The result is a new list, so later changes to the dictionary do not show in it. The same holds
  // for values and items.
  std::vector<Value> out;
  for (const auto& [k, v] : D(recv).Items()) out.push_back(k);
  return List(std::move(out));
}

ValueResult dict_values(Interp& in, const Value& recv, Args& a) {
  if (auto r = Unpack("values", a, {}, {}); !r) return corvane::Fail(r.take_error());
  if (auto r = in.Charge(D(recv).Len()); !r) return corvane::Fail(r.take_error());
  std::vector<Value> out;
  for (const auto& [k, v] : D(recv).Items()) out.push_back(v);
  return List(std::move(out));
}

ValueResult dict_items(Interp& in, const Value& recv, Args& a) {
  if (auto r = Unpack("items", a, {}, {}); !r) return corvane::Fail(r.take_error());
  if (auto r = in.Charge(D(recv).Len()); !r) return corvane::Fail(r.take_error());
  std::vector<Value> out;
  for (const auto& [k, v] : D(recv).Items()) out.push_back(Tuple({k, v}));
  return List(std::move(out));
}

ValueResult dict_pop(Interp&, const Value& recv, Args& a) {
  Value key, dflt;
  bool present[2];
  if (auto r = Unpack("pop", a, {{"key"}, {"default?"}}, {&key, &dflt}, present); !r)
    return corvane::Fail(r.take_error());
  if (auto r = CheckHashable(key); !r) return corvane::Fail(r.take_error());
  // While a loop runs over the dictionary, removing an entry would disturb it, so the call is
  // refused before Erase, even for a key that is missing.
  if (D(recv).iterating > 0) return Err("pop: cannot delete during iteration");
  if (auto v = D(recv).Erase(key)) return *v;
  // With a default given, even None, a missing key is no error.
  if (present[1]) return dflt;
  return Err("pop: missing key");
}

ValueResult dict_popitem(Interp&, const Value& recv, Args& a) {
  if (auto r = Unpack("popitem", a, {}, {}); !r) return corvane::Fail(r.take_error());
  if (D(recv).Len() == 0) return Err("popitem: empty dict");
  // Takes the first entry. The key is copied because Erase removes the entry it was read from, and
  // the result still needs it.
  Value k = D(recv).Items().front().first;
  auto v = D(recv).Erase(k);
  return Tuple({k, *v});
}

ValueResult dict_setdefault(Interp&, const Value& recv, Args& a) {
  Value key, dflt;
  if (auto r = Unpack("setdefault", a, {{"key"}, {"default?"}}, {&key, &dflt}); !r)
    return corvane::Fail(r.take_error());
  if (auto r = CheckHashable(key); !r) return corvane::Fail(r.take_error());
  // An existing value is returned unchanged, even when it is None. The default is stored only when
  // the key is absent, and is None if none was passed.
  if (const Value* v = D(recv).Get(key)) return *v;
  if (auto r = D(recv).Set(key, dflt); !r) return corvane::Fail(r.take_error());
  return dflt;
}

ValueResult dict_update(Interp& in, const Value& recv, Args& a) {
  // UpdateDict checks the arguments itself, because update accepts arbitrary keywords as new
  // entries and Unpack would reject them.
  if (auto r = UpdateDict(in, D(recv), a.positional, a.named, "update"); !r) return corvane::Fail(r.take_error());
  return None();
}

ValueResult dict_clear(Interp&, const Value& recv, Args& a) {
  if (auto r = Unpack("clear", a, {}, {}); !r) return corvane::Fail(r.take_error());
  D(recv).Clear();
  return None();
}

// ---- list methods ----

std::vector<Value>& L(const Value& recv) { return recv.As<ListObject>().elems; }

// Only tests the limit and changes nothing. Callers run it before they modify the list, so that a
// refusal leaves the list as it was.
corvane::Result<void> Grow(const Value& recv, size_t more) {
  if (L(recv).size() + more > static_cast<size_t>(kMaxCollection)) return Err("list too large");
  return corvane::Ok();
}

ValueResult list_append(Interp&, const Value& recv, Args& a) {
  Value x;
  if (auto r = Unpack("append", a, {{"x"}}, {&x}); !r) return corvane::Fail(r.take_error());
  if (auto r = Grow(recv, 1); !r) return corvane::Fail(r.take_error());
  L(recv).push_back(std::move(x));
  return None();
}

ValueResult list_extend(Interp& in, const Value& recv, Args& a) {
  Value x;
  if (auto r = Unpack("extend", a, {{"iterable"}}, {&x}); !r) return corvane::Fail(r.take_error());
  // The elements are gathered in a separate vector first, which makes extending a list by itself
  // work: inserting a vector's own range into it would use iterators that the insertion
  // invalidates. [1, 2] extended by itself becomes [1, 2, 1, 2].
  CORVANE_TRY(elems, Iterate(in, x));
  if (auto r = Grow(recv, elems.size()); !r) return corvane::Fail(r.take_error());
  if (auto r = in.Charge(elems.size()); !r) return corvane::Fail(r.take_error());
  L(recv).insert(L(recv).end(), elems.begin(), elems.end());
  return None();
}

ValueResult list_insert(Interp&, const Value& recv, Args& a) {
  Value iv, x;
  if (auto r = Unpack("insert", a, {{"index"}, {"x"}}, {&iv, &x}); !r) return corvane::Fail(r.take_error());
  CORVANE_TRY(i, WantInt("insert", iv));
  if (auto r = Grow(recv, 1); !r) return corvane::Fail(r.take_error());
  auto& l = L(recv);
  const auto n = static_cast<int64_t>(l.size());
  // An index out of range is moved to the nearest end instead of failing. In a list of three, -1
  // becomes 2 and inserts before the last element, -9 becomes 0, and 9 becomes 3, which appends.
  if (i < 0) i = std::max<int64_t>(0, i + n);
  i = std::min(i, n);
  l.insert(l.begin() + i, std::move(x));
  return None();
}

ValueResult list_pop(Interp&, const Value& recv, Args& a) {
  Value iv;
  if (auto r = Unpack("pop", a, {{"index?"}}, {&iv}); !r) return corvane::Fail(r.take_error());
  auto& l = L(recv);
  if (l.empty()) return Err("pop: empty list");
  // Without an index the last element is removed. The empty list has been refused above, so this
  // is at least 0.
  int64_t i = static_cast<int64_t>(l.size()) - 1;
  if (!iv.IsNone()) {
    CORVANE_TRY(k, WantInt("pop", iv));
    // Unlike insert, pop does not clamp: with three elements -1 means 2, while -4 becomes -1 and
    // fails. The message reports `k`, the index as the script wrote it.
    i = k < 0 ? k + static_cast<int64_t>(l.size()) : k;
    if (i < 0 || i >= static_cast<int64_t>(l.size())) return Err("pop: index " + std::to_string(k) + " out of range");
  }
  // Copied out first, because erase shifts the later elements over this slot.
  Value v = l[static_cast<size_t>(i)];
  l.erase(l.begin() + i);
  return v;
}

ValueResult list_remove(Interp& in, const Value& recv, Args& a) {
  Value x;
  if (auto r = Unpack("remove", a, {{"x"}}, {&x}); !r) return corvane::Fail(r.take_error());
  auto& l = L(recv);
  // Charged for the full length up front, even if the match comes early, since each comparison
  // below may be needed.
  if (auto r = in.Charge(l.size()); !r) return corvane::Fail(r.take_error());
  for (size_t i = 0; i < l.size(); ++i) {
    CORVANE_TRY(eq, Equal(l[i], x));
    if (eq) {
      l.erase(l.begin() + static_cast<std::ptrdiff_t>(i));
      // Returns right after the erase, so only the first equal element goes and the loop does not
      // continue over shifted positions.
      return None();
    }
  }
  return Err("remove: element not found");
}

ValueResult list_index(Interp& in, const Value& recv, Args& a) {
  Value x;
  if (auto r = Unpack("index", a, {{"x"}}, {&x}); !r) return corvane::Fail(r.take_error());
  const auto& l = L(recv);
  if (auto r = in.Charge(l.size()); !r) return corvane::Fail(r.take_error());
  for (size_t i = 0; i < l.size(); ++i) {
    // A comparison that fails ends the search with its error instead of counting as unequal.
    CORVANE_TRY(eq, Equal(l[i], x));
    if (eq) return Int(static_cast<int64_t>(i));
  }
  return Err("index: value not in list");
}

ValueResult list_clear(Interp&, const Value& recv, Args& a) {
  if (auto r = Unpack("clear", a, {}, {}); !r) return corvane::Fail(r.take_error());
  L(recv).clear();
  return None();
}

using MethodTable = std::unordered_map<std::string_view, BuiltinFn>;

// Built on first use and not changed afterwards, so pointers to its entries stay valid. The keys
// are views of string literals, which last as long as the program. A new method needs an entry
// here to be reachable from scripts.
const MethodTable& StringMethods() {
  static const MethodTable t = {
      {"capitalize", str_capitalize},
      {"count", str_count},
      {"elems", str_elems},
      {"endswith", str_endswith},
      {"find", str_find},
      {"format", str_format},
      {"index", str_index},
      {"isalnum", str_isalnum},
      {"isalpha", str_isalpha},
      {"isdigit", str_isdigit},
      {"islower", str_islower},
      {"isspace", str_isspace},
      {"istitle", str_istitle},
      {"isupper", str_isupper},
      {"join", str_join},
      {"lower", str_lower},
      {"lstrip", str_lstrip},
      {"partition", str_partition},
      {"removeprefix", str_removeprefix},
      {"removesuffix", str_removesuffix},
      {"replace", str_replace},
      {"rfind", str_rfind},
      {"rindex", str_rindex},
      {"rpartition", str_rpartition},
      {"rsplit", str_rsplit},
      {"rstrip", str_rstrip},
      {"split", str_split},
      {"splitlines", str_splitlines},
      {"startswith", str_startswith},
      {"strip", str_strip},
      {"title", str_title},
      {"upper", str_upper},
  };
  return t;
}

const MethodTable& DictMethods() {
  static const MethodTable t = {
      {"clear", dict_clear},   {"get", dict_get},         {"items", dict_items},           {"keys", dict_keys},
      {"pop", dict_pop},       {"popitem", dict_popitem}, {"setdefault", dict_setdefault}, {"update", dict_update},
      {"values", dict_values},
  };
  return t;
}

const MethodTable& ListMethods() {
  static const MethodTable t = {
      {"append", list_append}, {"clear", list_clear}, {"extend", list_extend}, {"index", list_index},
      {"insert", list_insert}, {"pop", list_pop},     {"remove", list_remove},
  };
  return t;
}

}  // namespace

// Built once, and the same objects serve later calls. Positions matter as much as names:
// UniverseIndex hands them out, so the order must stay the same while stored indices are in use.
const std::vector<std::pair<std::string_view, Value>>& Universe() {
  static const std::vector<std::pair<std::string_view, Value>> u = [] {
    std::vector<std::pair<std::string_view, BuiltinFn>> fns = {
        {"abs", fn_abs},     {"all", fn_all},           {"any", fn_any},
        {"bool", fn_bool},   {"dict", fn_dict},         {"enumerate", fn_enumerate},
        {"float", fn_float}, {"getattr", fn_getattr},   {"hasattr", fn_hasattr},
        {"int", fn_int},     {"len", fn_len},           {"list", fn_list},
        {"max", fn_max},     {"min", fn_min},           {"range", fn_range},
        {"repr", fn_repr},   {"reversed", fn_reversed}, {"sorted", fn_sorted},
        {"str", fn_str},     {"tuple", fn_tuple},       {"type", fn_type},
        {"zip", fn_zip},
    };
    std::vector<std::pair<std::string_view, Value>> out;
    for (auto [name, fn] : fns) out.emplace_back(name, Builtin(name, fn));
    // True, False and None are keywords of the scanner; nothing else is predeclared here.
    return out;
  }();
  return u;
}

int UniverseIndex(std::string_view name) {
  const auto& u = Universe();
  for (size_t i = 0; i < u.size(); ++i) {
    if (u[i].first == name) return static_cast<int>(i);
  }
  // Signals that the name is no built-in; a caller must test for it before indexing Universe.
  return -1;
}

namespace {

// Returns the whole table entry rather than just the function, because Method also needs the key.
// Null means either that this kind of value has no methods or that the name is unknown.
const MethodTable::value_type* FindMethod(const Value& recv, std::string_view name) {
  const MethodTable* t = nullptr;
  switch (recv.kind()) {
    case Kind::String: t = &StringMethods(); break;
    case Kind::Dict: t = &DictMethods(); break;
    case Kind::List: t = &ListMethods(); break;
    default: return nullptr;
  }
  auto it = t->find(name);
  return it == t->end() ? nullptr : &*it;
}

}  // namespace

std::optional<Value> Method(const Value& recv, std::string_view name) {
  const auto* m = FindMethod(recv, name);
  if (!m) return std::nullopt;
  // Uses the table's key, not `name`: BuiltinObject keeps only a string_view, and the caller's
  // text, for example a string passed to getattr, may be gone before the method is called. The
  // receiver is stored with it, so the bound method can be called later.
  return Builtin(m->first, m->second, recv);
}

// Finds the same function as Method but creates no bound object, so the caller has to pass the
// receiver itself when it calls the result. Gives null when there is no such method.
BuiltinFn MethodFn(const Value& recv, std::string_view name) {
  const auto* m = FindMethod(recv, name);
  return m ? m->second : nullptr;
}

}  // namespace ondrix::common::starlark
