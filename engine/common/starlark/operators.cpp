// Arithmetic, comparison, membership, indexing and slicing of Starlark values.
#include <cmath>

#include "engine/common/starlark/interp.h"
#include "engine/common/starlark/scanner.h"

namespace ondrix::common::starlark {
namespace {

// Bools count as ints throughout these operators, so a caller that passes this test may call AsInt
// on a Bool as well as on an Int.
bool IsInt(const Value& v) { return v.kind() == Kind::Int || v.kind() == Kind::Bool; }
bool IsNum(const Value& v) { return IsInt(v) || v.kind() == Kind::Float; }
// Call only after IsNum has passed, because anything that is not a Float goes through AsInt. Ints
// beyond 2^53 in magnitude may be rounded.
double AsDouble(const Value& v) { return v.kind() == Kind::Float ? v.AsFloat() : static_cast<double>(v.AsInt()); }

// Names the operand types in source order, giving messages such as "unknown binary op: int +
// string" when those are the type names.
corvane::Unexpected<corvane::Error> Unsupported(std::string_view op, const Value& x, const Value& y) {
  return Err("unknown binary op: " + std::string(TypeName(x)) + " " + std::string(op) + " " + std::string(TypeName(y)));
}

// Returns a borrowed pointer into the list or tuple object, valid only while that object lives and
// its element vector is left in place. Null means neither kind, so callers also use it as a type
// test; strings and ranges give null.
const std::vector<Value>* Seq(const Value& v) {
  if (v.kind() == Kind::List) return &v.As<ListObject>().elems;
  if (v.kind() == Kind::Tuple) return &v.As<TupleObject>().elems;
  return nullptr;
}

// The caller must pass a String, List or Tuple, since any other kind would dereference a null Seq
// result below. A negative count acts as zero and gives an empty value of the same kind.
corvane::Result<Value> Repeat(Interp& in, const Value& seq, int64_t n) {
  if (n < 0) n = 0;
  if (seq.kind() == Kind::String) {
    const std::string& s = seq.AsString();
    // Dividing the limit, rather than multiplying size by n, keeps the check itself from
    // overflowing; the multiplications further down rely on it.
    if (!s.empty() && n > kMaxCollection / static_cast<int64_t>(s.size())) return Err("repeated string too large");
    // Strings are charged one unit per 64 bytes, while sequences below are charged one per
    // element. Charging comes before the reserve, so a refused charge costs no allocation.
    if (auto r = in.Charge(static_cast<uint64_t>(s.size()) * static_cast<uint64_t>(n) / 64); !r) {
      return corvane::Fail(r.take_error());
    }
    std::string out;
    out.reserve(s.size() * static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) out += s;
    return String(std::move(out));
  }
  const auto& elems = *Seq(seq);
  if (!elems.empty() && n > kMaxCollection / static_cast<int64_t>(elems.size()))
    return Err("repeated sequence too large");
  if (auto r = in.Charge(elems.size() * static_cast<uint64_t>(n)); !r) return corvane::Fail(r.take_error());
  std::vector<Value> out;
  out.reserve(elems.size() * static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) out.insert(out.end(), elems.begin(), elems.end());
  return seq.kind() == Kind::List ? List(std::move(out)) : Tuple(std::move(out));
}

// Python's floor division and modulo of integers.
corvane::Result<int64_t> FloorDiv(int64_t a, int64_t b) {
  if (b == 0) return Err("integer division by zero");
  // The quotient would be 2^63, one more than int64_t holds, and evaluating a / b here would be
  // undefined.
  if (a == INT64_MIN && b == -1) return Err("integer overflow");
  int64_t q = a / b;
  // C++ division truncates toward zero, so an inexact quotient with operands of opposite sign is
  // one too high. For -7 // 2, a / b is -3 with remainder -1, and the result becomes -4.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

corvane::Result<int64_t> FloorMod(int64_t a, int64_t b) {
  if (b == 0) return Err("integer modulo by zero");
  // Every integer is divisible by -1, and answering early avoids INT64_MIN % -1, which is
  // undefined in C++.
  if (b == -1) return int64_t{0};
  int64_t m = a % b;
  // Gives the remainder the divisor's sign, to agree with FloorDiv. For -7 % 2, C++ yields -1 and
  // adding 2 gives 1; for 7 % -2 it yields 1 and the result is -1.
  if (m != 0 && ((m < 0) != (b < 0))) m += b;
  return m;
}

// printf-style formatting of `fmt % args`: %s %r %d %i %o %x %X %e %f %g %%.
ValueResult Format(Interp& in, const std::string& fmt, const Value& args) {
  std::vector<Value> list;
  // Only a tuple is spread over the conversions. Any other value, a list included, is one
  // argument, so a tuple meant to be printed whole must be wrapped in a one-element tuple.
  if (args.kind() == Kind::Tuple) {
    list = args.As<TupleObject>().elems;
  } else {
    list.push_back(args);
  }
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%') {
      out.push_back(fmt[i]);
      continue;
    }
    if (++i >= fmt.size()) return Err("incomplete format");
    const char c = fmt[i];
    // Handled before an argument is taken, so %% consumes none.
    if (c == '%') {
      out.push_back('%');
      continue;
    }
    // The character right after % is the conversion itself. Flags, widths and precisions are not
    // parsed, so "%5d" with an argument ends in the unknown conversion error for 5.
    if (next >= list.size()) return Err("not enough arguments for format string");
    const Value& v = list[next++];
    char buf[64];
    switch (c) {
      case 's': out += Str(v); break;
      case 'r': out += Repr(v); break;
      case 'd':
      case 'i':
      case 'o':
      case 'x':
      case 'X':
        if (!IsNum(v)) return Err(std::string("%") + c + " format requires integer: " + std::string(TypeName(v)));
        // Floats are accepted by %d and %i but refused by %o, %x and %X in the next branch.
        if (v.kind() == Kind::Float && (c == 'd' || c == 'i')) {
          std::snprintf(buf, sizeof buf, "%.0f", std::trunc(v.AsFloat()));
        } else if (v.kind() == Kind::Float) {
          return Err(std::string("%") + c + " format requires integer: float");
        } else {
          const long long n = v.AsInt();
          if (c == 'd' || c == 'i') {
            std::snprintf(buf, sizeof buf, "%lld", n);
          } else {
            // Negating in unsigned arithmetic is defined even for INT64_MIN, whose magnitude does
            // not fit a signed 64-bit value. The sign is printed separately, so -255 with %x
            // becomes "-ff" rather than a two's complement pattern.
            const unsigned long long mag =
                n < 0 ? 0ull - static_cast<unsigned long long>(n) : static_cast<unsigned long long>(n);
            std::snprintf(buf, sizeof buf, c == 'o' ? "%s%llo" : c == 'x' ? "%s%llx" : "%s%llX", n < 0 ? "-" : "", mag);
          }
        }
        out += buf;
        break;
      case 'e':
      case 'f':
      case 'g':
      case 'E':
      case 'F':
      case 'G': {
        if (!IsNum(v)) return Err(std::string("%") + c + " format requires float: " + std::string(TypeName(v)));
        // The format string is built from c alone, which the case labels restrict to six letters,
        // so no script text reaches snprintf as a format.
        const char f[3] = {'%', c, 0};
        std::snprintf(buf, sizeof buf, f, AsDouble(v));
        out += buf;
        break;
      }
      default: return Err(std::string("unknown conversion %") + c);
    }
    if (out.size() > static_cast<size_t>(kMaxCollection)) return Err("formatted string too large");
  }
  // Leftover arguments are an error too, so "abc" % 5 fails although the text has no conversion.
  if (next < list.size()) return Err("too many arguments for format string");
  if (auto r = in.Charge(out.size() / 64); !r) return corvane::Fail(r.take_error());
  return String(std::move(out));
}

// Tries the operand types from narrowest to widest: both integers, then any numeric mix, then
// strings and containers. An operator that a stage does not handle breaks out and falls to the
// next, so 1.5 | 2 passes through all of them and ends in Unsupported.
ValueResult Arith(Interp& in, Tok op, const Value& x, const Value& y) {
  if (IsInt(x) && IsInt(y)) {
    const int64_t a = x.AsInt(), b = y.AsInt();
    int64_t r = 0;
    switch (op) {
      case Tok::Plus:
        if (__builtin_add_overflow(a, b, &r)) return Err("integer overflow");
        return Int(r);
      case Tok::Minus:
        if (__builtin_sub_overflow(a, b, &r)) return Err("integer overflow");
        return Int(r);
      case Tok::Star:
        if (__builtin_mul_overflow(a, b, &r)) return Err("integer overflow");
        return Int(r);
      case Tok::Slash:
        if (b == 0) return Err("floating-point division by zero");
        // True division gives a float even for two ints: 7 / 2 is 3.5 and 6 / 2 is 3.0.
        return Float(static_cast<double>(a) / static_cast<double>(b));
      case Tok::SlashSlash: {
        CORVANE_TRY(q, FloorDiv(a, b));
        return Int(q);
      }
      case Tok::Percent: {
        CORVANE_TRY(m, FloorMod(a, b));
        return Int(m);
      }
      case Tok::Pipe: return Int(a | b);
      case Tok::Amp: return Int(a & b);
      case Tok::Caret: return Int(a ^ b);
      case Tok::LtLt:
        if (b < 0) return Err("negative shift count: " + std::to_string(b));
        // Shifts the limits right instead of a left, so the test cannot overflow. With b = 62 the
        // limits become 1 and -2, so 1 << 62 passes and 2 << 62 is an error. Testing b >= 63 first
        // keeps the right shifts within the width of the type; such counts are refused for any
        // nonzero a.
        if (b >= 63 || (a != 0 && (a > (INT64_MAX >> b) || a < (INT64_MIN >> b)))) {
          if (a == 0) return Int(0);
          return Err("integer overflow");
        }
        // The shift is done unsigned because left-shifting a negative signed value was undefined
        // before C++20.
        return Int(static_cast<int64_t>(static_cast<uint64_t>(a) << b));
      case Tok::GtGt:
        if (b < 0) return Err("negative shift count: " + std::to_string(b));
        // Shifting an int64_t by 64 or more is undefined, so large counts return the value that
        // repeated halving settles on: -1 for negatives, 0 otherwise.
        return Int(b >= 63 ? (a < 0 ? -1 : 0) : a >> b);
      default: break;
    }
  }
  if (IsNum(x) && IsNum(y)) {
    const double a = AsDouble(x), b = AsDouble(y);
    switch (op) {
      case Tok::Plus: return Float(a + b);
      case Tok::Minus: return Float(a - b);
      case Tok::Star: return Float(a * b);
      case Tok::Slash:
        // The comparison is also true for -0.0, so either zero is reported as an error instead of
        // producing an infinity or NaN.
        if (b == 0) return Err("floating-point division by zero");
        return Float(a / b);
      case Tok::SlashSlash:
        if (b == 0) return Err("floating-point division by zero");
        return Float(std::floor(a / b));
      case Tok::Percent: {
        if (b == 0) return Err("floating-point modulo by zero");
        double m = std::fmod(a, b);
        // The same sign correction as in FloorMod: -7.5 % 2.0 gives -1.5 from fmod, then 0.5.
        if (m != 0 && ((m < 0) != (b < 0))) m += b;
        return Float(m);
      }
      default: break;
    }
  }
  switch (op) {
    case Tok::Plus:
      if (x.kind() == Kind::String && y.kind() == Kind::String) {
        const size_t n = x.AsString().size() + y.AsString().size();
        if (n > static_cast<size_t>(kMaxCollection)) return Err("string too large");
        if (auto r = in.Charge(n / 64); !r) return corvane::Fail(r.take_error());
        return String(x.AsString() + y.AsString());
      }
      // Both sides must be of the same kind; a list plus a tuple is unsupported. The result is
      // built in a copy, so neither operand changes.
      if ((x.kind() == Kind::List || x.kind() == Kind::Tuple) && x.kind() == y.kind()) {
        std::vector<Value> out = *Seq(x);
        const auto& more = *Seq(y);
        if (out.size() + more.size() > static_cast<size_t>(kMaxCollection)) return Err("sequence too large");
        if (auto r = in.Charge(out.size() + more.size()); !r) return corvane::Fail(r.take_error());
        out.insert(out.end(), more.begin(), more.end());
        return x.kind() == Kind::List ? List(std::move(out)) : Tuple(std::move(out));
      }
      break;
    case Tok::Star:
      // The count may stand on either side, and a bool is accepted as one. A range has no Seq, so
      // it cannot be repeated.
      if (IsInt(y) && (x.kind() == Kind::String || Seq(x))) return Repeat(in, x, y.AsInt());
      if (IsInt(x) && (y.kind() == Kind::String || Seq(y))) return Repeat(in, y, x.AsInt());
      break;
    case Tok::Percent:
      if (x.kind() == Kind::String) return Format(in, x.AsString(), y);
      break;
    case Tok::Pipe:
      if (x.kind() == Kind::Dict && y.kind() == Kind::Dict) {
        auto d = NewDict();
        // The merge goes into a new dict and leaves both operands alone. The right operand's
        // entries are set last, so the order of this pair matters for keys found in both.
        for (const auto* src : {&x, &y}) {
          for (const auto& [k, v] : src->As<DictObject>().Items()) {
            if (auto r = d->Set(k, v); !r) return corvane::Fail(r.take_error());
          }
        }
        if (auto r = in.Charge(d->Len()); !r) return corvane::Fail(r.take_error());
        return Value::MakeObject(Kind::Dict, std::move(d));
      }
      break;
    default: break;
  }
  return Unsupported(TokName(op), x, y);
}

// Evaluates x in y, so y is the container. NotIn is left to BinaryOp, which negates the answer.
corvane::Result<bool> Contains(Interp& in, const Value& x, const Value& y) {
  switch (y.kind()) {
    case Kind::String:
      if (x.kind() != Kind::String)
        return Err("'in <string>' requires string as left operand, not " + std::string(TypeName(x)));
      if (auto r = in.Charge(y.AsString().size() / 64); !r) return corvane::Fail(r.take_error());
      // This is a substring search, so an empty x is found in every string, including an empty
      // one.
      return y.AsString().find(x.AsString()) != std::string::npos;
    case Kind::List:
    case Kind::Tuple: {
      const auto& elems = *Seq(y);
      // Charged for the full length up front, even if the loop stops at an early match.
      if (auto r = in.Charge(elems.size()); !r) return corvane::Fail(r.take_error());
      for (const auto& e : elems) {
        // A failed comparison ends the search with its error, though a later element might have
        // matched.
        CORVANE_TRY(eq, Equal(x, e));
        if (eq) return true;
      }
      return false;
    }
    case Kind::Dict:
      // An unhashable x is reported as an error here rather than treated as an absent key.
      if (auto r = CheckHashable(x); !r) return corvane::Fail(r.take_error());
      return y.As<DictObject>().Get(x) != nullptr;
    case Kind::Range: {
      // A float is never a member, even one with a whole value such as 2.0.
      if (!IsInt(x)) return false;
      const auto& r = y.As<RangeObject>();
      const int64_t v = x.AsInt();
      const int64_t n = r.Len();
      if (n == 0) return false;
      if (r.step > 0 ? (v < r.start || v >= r.stop) : (v > r.start || v <= r.stop)) return false;
      // Membership is computed without walking the range. With start 2, stop 10 and step 3, 5 is a
      // member because 3 % 3 is 0, and 6 is not because 4 % 3 is 1. The 128-bit difference is
      // needed because v and start can lie further apart than int64_t can hold.
      return (static_cast<__int128>(v) - r.start) % r.step == 0;
    }
    default: return Err("unknown binary op: " + std::string(TypeName(x)) + " in " + std::string(TypeName(y)));
  }
}

// The index into a sequence of length n, Python style (negative from the end).
corvane::Result<int64_t> SeqIndex(const Value& key, int64_t n) {
  if (!IsInt(key)) return Err("got " + std::string(TypeName(key)) + " for sequence index, want int");
  int64_t i = key.AsInt();
  // With n = 3, -1 becomes 2, while -4 becomes -1 and fails the check below. The sum cannot
  // overflow, as i is negative and n is a length. An empty sequence rejects every index.
  if (i < 0) i += n;
  if (i < 0 || i >= n)
    return Err("index " + std::to_string(key.AsInt()) + " out of range: length " + std::to_string(n));
  return i;
}

}  // namespace

// Comparisons and membership are resolved here and yield bools; everything else goes to Arith.
// Errors leave through CORVANE_TRY before any negation, so != and not in never turn a failure into
// true.
ValueResult BinaryOp(Interp& in, Tok op, const Value& x, const Value& y) {
  switch (op) {
    case Tok::Eq:
    case Tok::Ne: {
      CORVANE_TRY(eq, Equal(x, y));
      return Bool(op == Tok::Eq ? eq : !eq);
    }
    case Tok::Lt:
    case Tok::Gt:
    case Tok::Le:
    case Tok::Ge: {
      CORVANE_TRY(c, Compare(x, y));
      // Only the sign of the Compare result matters, with zero meaning equal.
      const bool r = op == Tok::Lt ? c < 0 : op == Tok::Gt ? c > 0 : op == Tok::Le ? c <= 0 : c >= 0;
      return Bool(r);
    }
    case Tok::In:
    case Tok::NotIn: {
      CORVANE_TRY(has, Contains(in, x, y));
      return Bool(op == Tok::In ? has : !has);
    }
    default: return Arith(in, op, x, y);
  }
}

ValueResult UnaryOp(Tok op, const Value& x) {
  if (op == Tok::Minus) {
    if (IsInt(x)) {
      // The negative range reaches one further than the positive, so this is the one integer whose
      // negation does not fit.
      if (x.AsInt() == INT64_MIN) return Err("integer overflow");
      return Int(-x.AsInt());
    }
    if (x.kind() == Kind::Float) return Float(-x.AsFloat());
  } else if (op == Tok::Plus) {
    // Rebuilds the value as an Int, so unary plus on a bool gives an int, while a float is
    // returned unchanged.
    if (IsInt(x)) return Int(x.AsInt());
    if (x.kind() == Kind::Float) return x;
  } else if (op == Tok::Tilde) {
    if (IsInt(x)) return Int(~x.AsInt());
  }
  // Any token other than Minus or Plus is shown as ~, so a new unary operator must be added here
  // as well.
  return Err("unknown unary op: " +
             std::string(op == Tok::Minus  ? "-"
                         : op == Tok::Plus ? "+"
                                           : "~") +
             std::string(TypeName(x)));
}

// A string's length is its byte count. Index and Slice use the same unit, so a character encoded
// in several bytes takes up several positions.
corvane::Result<int64_t> Len(const Value& v) {
  switch (v.kind()) {
    case Kind::String: return static_cast<int64_t>(v.AsString().size());
    case Kind::List: return static_cast<int64_t>(v.As<ListObject>().elems.size());
    case Kind::Tuple: return static_cast<int64_t>(v.As<TupleObject>().elems.size());
    case Kind::Dict: return static_cast<int64_t>(v.As<DictObject>().Len());
    case Kind::Range: return v.As<RangeObject>().Len();
    default: return Err("value of type " + std::string(TypeName(v)) + " has no len");
  }
}

// Dicts look the key up directly; strings, lists, tuples and ranges pass it through SeqIndex for
// the type check, negative indices and bounds.
ValueResult Index(const Value& x, const Value& key) {
  switch (x.kind()) {
    case Kind::Dict: {
      if (auto r = CheckHashable(key); !r) return corvane::Fail(r.take_error());
      if (const Value* v = x.As<DictObject>().Get(key)) return *v;
      // A missing key is an error, unlike in Contains, where it is simply false.
      return Err("key " + Repr(key) + " not in dict");
    }
    case Kind::String: {
      const std::string& s = x.AsString();
      CORVANE_TRY(i, SeqIndex(key, static_cast<int64_t>(s.size())));
      return String(std::string(1, s[static_cast<size_t>(i)]));
    }
    case Kind::List:
    case Kind::Tuple: {
      const auto& elems = *Seq(x);
      CORVANE_TRY(i, SeqIndex(key, static_cast<int64_t>(elems.size())));
      return elems[static_cast<size_t>(i)];
    }
    case Kind::Range: {
      const auto& r = x.As<RangeObject>();
      CORVANE_TRY(i, SeqIndex(key, r.Len()));
      return Int(r.At(i));
    }
    default:
      return Err("unhandled index operation " + std::string(TypeName(x)) + "[" + std::string(TypeName(key)) + "]");
  }
}

// Turns the bounds and step into an explicit list of positions, then picks those from x. Strings,
// lists and tuples keep their kind, and a None bound or step takes its default.
ValueResult Slice(Interp& in, const Value& x, const Value& lo, const Value& hi, const Value& stepv) {
  int64_t n = 0;
  // The kinds are tested before calling Len, because Len also accepts dicts, which have no
  // positions to slice.
  if (x.kind() == Kind::String || Seq(x) || x.kind() == Kind::Range) {
    CORVANE_TRY(len, Len(x));
    n = len;
  } else {
    return Err("invalid slice operand " + std::string(TypeName(x)));
  }
  int64_t step = 1;
  if (!stepv.IsNone()) {
    if (!IsInt(stepv)) return Err("invalid slice step: got " + std::string(TypeName(stepv)));
    step = stepv.AsInt();
    if (step == 0) return Err("zero is not a valid slice step");
    // Makes the step safe to negate in 64 bits. The selection is unchanged, since a step of either
    // size leaves room for at most one element.
    if (step == INT64_MIN) step = -INT64_MAX;
  }
  // Bounds clamp as in Python: into [0, n] for a forward step, [-1, n-1] for a backward one.
  auto bound = [&](const Value& v, int64_t dflt) -> corvane::Result<int64_t> {
    if (v.IsNone()) return dflt;
    if (!IsInt(v)) return Err("invalid start index: got " + std::string(TypeName(v)));
    int64_t i = v.AsInt();
    if (i < 0) i = i < -n ? (step > 0 ? 0 : -1) : i + n;
    if (i >= n) i = step > 0 ? n : n - 1;
    return i;
  };
  CORVANE_TRY(start, bound(lo, step > 0 ? 0 : n - 1));
  // The default of -1 means just before the first element and is returned without adjustment. A -1
  // written in the script goes through the negative branch and means n - 1, so the two must not be
  // mixed up.
  CORVANE_TRY(stop, bound(hi, step > 0 ? n : -1));
  const __int128 span = step > 0 ? static_cast<__int128>(stop) - start : static_cast<__int128>(start) - stop;
  const __int128 mag = step > 0 ? step : -static_cast<__int128>(step);
  // Division rounded up. With n = 5, no bounds and step -2, start is 4 and stop is -1, so span is
  // 5 and count is (5 - 1) / 2 + 1 = 3, for positions 4, 2 and 0. A span of zero or less selects
  // nothing.
  const __int128 count = span <= 0 ? 0 : (span - 1) / mag + 1;
  if (count > kMaxCollection) return Err("slice too large");
  if (auto r = in.Charge(static_cast<uint64_t>(count)); !r) return corvane::Fail(r.take_error());
  std::vector<int64_t> idx;
  idx.reserve(static_cast<size_t>(count));
  // i is 128 bits wide because the last increment, past the final position, may leave the int64_t
  // range when the step is large. The positions stored all lie in [0, n), which the unchecked
  // indexing below depends on.
  for (__int128 k = 0, i = start; k < count; ++k, i += step) idx.push_back(static_cast<int64_t>(i));
  if (x.kind() == Kind::String) {
    std::string out;
    out.reserve(idx.size());
    for (int64_t i : idx) out.push_back(x.AsString()[static_cast<size_t>(i)]);
    return String(std::move(out));
  }
  // Slicing a range gives a list of its computed elements, not another range.
  if (x.kind() == Kind::Range) {
    std::vector<Value> out;
    for (int64_t i : idx) out.push_back(Int(x.As<RangeObject>().At(i)));
    return List(std::move(out));
  }
  std::vector<Value> out;
  out.reserve(idx.size());
  for (int64_t i : idx) out.push_back((*Seq(x))[static_cast<size_t>(i)]);
  return x.kind() == Kind::List ? List(std::move(out)) : Tuple(std::move(out));
}

// Returns a snapshot of the elements, so changing the list or dict while looping over the result
// does not disturb the loop. A dict yields its keys, and strings are not iterable.
corvane::Result<std::vector<Value>> Iterate(Interp& in, const Value& v) {
  switch (v.kind()) {
    case Kind::List:
    case Kind::Tuple: {
      const auto& elems = *Seq(v);
      if (auto r = in.Charge(elems.size() / 8); !r) return corvane::Fail(r.take_error());
      return elems;
    }
    case Kind::Dict: {
      std::vector<Value> keys;
      for (const auto& [k, val] : v.As<DictObject>().Items()) keys.push_back(k);
      if (auto r = in.Charge(keys.size() / 8); !r) return corvane::Fail(r.take_error());
      return keys;
    }
    case Kind::Range: {
      const auto& r = v.As<RangeObject>();
      const int64_t n = r.Len();
      // A range stores no elements, so its length can far exceed what may be built in memory; the
      // limit must be checked before the reserve.
      if (n > kMaxCollection) return Err("range too large to iterate");
      // Costs one unit per element, against one per eight for lists, tuples and dicts, whose
      // elements already exist.
      if (auto c = in.Charge(static_cast<uint64_t>(n)); !c) return corvane::Fail(c.take_error());
      std::vector<Value> out;
      out.reserve(static_cast<size_t>(n));
      for (int64_t i = 0; i < n; ++i) out.push_back(Int(r.At(i)));
      return out;
    }
    default: return Err(std::string(TypeName(v)) + " value is not iterable");
  }
}

}  // namespace ondrix::common::starlark
