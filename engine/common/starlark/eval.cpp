// The tree-walking evaluator.
//
// Every node costs one step and one level of depth; calls count as depth too. Errors raised by
// operations get the position of the innermost node that failed.
#include "engine/common/starlark/interp.h"
#include "engine/common/starlark/scanner.h"

#include <algorithm>

namespace ondrix::common::starlark {
namespace {

// Marks an error text that already carries its position.
constexpr int kPositioned = 0x5354;

// Gives the operator that Exec hands to BinaryOp for an augmented assignment: `x //= 2` yields
// SlashSlash, so x // 2 is computed. Other tokens come back unchanged.
Tok AugmentedBase(Tok t) {
  switch (t) {
    case Tok::PlusEq: return Tok::Plus;
    case Tok::MinusEq: return Tok::Minus;
    case Tok::StarEq: return Tok::Star;
    case Tok::SlashEq: return Tok::Slash;
    case Tok::SlashSlashEq: return Tok::SlashSlash;
    case Tok::PercentEq: return Tok::Percent;
    default: return t;
  }
}

}  // namespace

std::shared_ptr<DictObject> NewDict() {
  auto d = std::make_shared<DictObject>();
  detail::Track(d);
  return d;
}

// All slots are sized here because Lookup and Assign never grow a frame; an index past the end is
// an internal error to them. The parent link is the chain they climb. A frame can end up in a
// cycle with a function that closes over it, which reference counts alone do not free, so it goes
// through Track.
std::shared_ptr<Frame> NewFrame(size_t slots, std::shared_ptr<Frame> parent) {
  auto f = std::make_shared<Frame>();
  f->slots.resize(slots);
  f->parent = std::move(parent);
  detail::Track(f);
  return f;
}

// Holds one level of depth for as long as it lives. The level is given back on every return,
// including the early ones inside CORVANE_TRY and the one taken when the limit is exceeded.
struct EvalGuard {
  Interp& in;
  explicit EvalGuard(Interp& in) : in(in) { ++in.depth_; }
  ~EvalGuard() { --in.depth_; }
};

// Adds first and compares afterwards, so exactly MaxSteps steps are allowed: with a limit of 10,
// the tenth node runs and the eleventh fails. The count stays on the thread and Exec does not
// reset it.
corvane::Result<void> Interp::Charge(uint64_t n) {
  thread_.Steps += n;
  if (thread_.Steps > thread_.limits.MaxSteps) {
    return corvane::Fail("Starlark computation cancelled: too many steps");
  }
  return corvane::Ok();
}

// Prepares the tables that Lookup indexes, then runs the statements in order and stops at the
// first error. Globals assigned before the error keep their values and can still be read through
// Global.
corvane::Result<void> Interp::Exec(std::span<const std::pair<std::string_view, Value>> predeclared) {
  // Puts the previous heap back on every way out, errors included, so one Exec may run inside
  // another.
  struct HeapScope {
    std::vector<std::shared_ptr<Object>>* old;
    explicit HeapScope(Thread& t) : old(detail::SetHeap(&t.Heap)) {}
    ~HeapScope() { detail::SetHeap(old); }
  } heap_scope(thread_);
  const CompiledFile& file = *file_;
  // Empty entries let Lookup tell a global that is not yet assigned from one that holds None. This
  // also clears what an earlier run left.
  globals_.assign(file.globals.size(), std::nullopt);
  predeclared_.clear();
  for (const auto& name : file.predeclared) {
    auto it = std::find_if(predeclared.begin(), predeclared.end(), [&](const auto& p) { return p.first == name; });
    // A name the caller did not supply becomes None instead of being skipped, since bindings refer
    // to this table by position and a gap would shift the later entries. Supplied names that the
    // file does not use are ignored.
    predeclared_.push_back(it == predeclared.end() ? None() : it->second);
    const Value& v = predeclared_.back();
    if (v.kind() == Kind::List || v.kind() == Kind::Dict) thread_.Heap.push_back(v.shared());
  }
  for (const Stmt& s : file.syntax->stmts) {
    CORVANE_TRY(v, Eval(*s.value, nullptr));
    if (!s.target) continue;
    if (s.op != Tok::Assign) {
      CORVANE_TRY(old, Eval(*s.target, nullptr));
      auto combined = BinaryOp(*this, AugmentedBase(s.op), old, v);
      if (!combined) {
        return corvane::Fail(ErrorAt(file.syntax->filename, s.pos, combined.error().text()));
      }
      v = std::move(combined).value();
    }
    if (auto r = Assign(*s.target, std::move(v), nullptr); !r) {
      const auto& e = r.error();
      // A positioned error passes through as it is; adding the target's position would put two in
      // one message.
      if (e.code() == kPositioned) return corvane::Fail(r.take_error());
      return corvane::Fail(ErrorAt(file.syntax->filename, s.target->pos, e.text()));
    }
  }
  return corvane::Ok();
}

// Returns just the globals that were assigned. The list holds views of the caller's keys, so it is
// valid only while that map is unchanged.
corvane::Result<StringDict> Interp::Run(const StringDict& predeclared) {
  std::vector<std::pair<std::string_view, Value>> list(predeclared.begin(), predeclared.end());
  if (auto r = Exec(list); !r) return corvane::Fail(r.take_error());
  StringDict out;
  for (size_t i = 0; i < globals_.size(); ++i) {
    if (globals_[i]) out.emplace(file_->globals[i], *globals_[i]);
  }
  return out;
}

// Gives nullopt both for a name the file does not define and for a global that has no value yet.
std::optional<Value> Interp::Global(std::string_view name) const {
  for (size_t i = 0; i < globals_.size(); ++i) {
    if (file_->globals[i] == name) return globals_[i];
  }
  return std::nullopt;
}

// Wraps EvalInner with the limits and the error position. The first Eval to see a plain error adds
// its node's position and sets kPositioned, so the outer ones pass it on. In `(1 + "a") * 2` the
// error thus points to the addition, not to the product.
ValueResult Interp::Eval(const Expr& e, const std::shared_ptr<Frame>& f) {
  EvalGuard guard(*this);
  if (depth_ > thread_.limits.MaxDepth) {
    return corvane::Fail(
        corvane::Error(ErrorAt(file_->syntax->filename, e.pos, "maximum recursion depth exceeded"), kPositioned));
  }
  if (auto r = Charge(1); !r) {
    return corvane::Fail(corvane::Error(ErrorAt(file_->syntax->filename, e.pos, r.error().text()), kPositioned));
  }
  auto r = EvalInner(e, f);
  if (!r && r.error().code() != kPositioned) {
    return corvane::Fail(corvane::Error(ErrorAt(file_->syntax->filename, e.pos, r.error().text()), kPositioned));
  }
  return r;
}

// Reads a name through the binding stored on its node, without searching by name. For a local,
// `up` counts the frames to climb: in `lambda a: lambda b: a`, the inner body finds `a` one frame
// up, in the closure.
ValueResult Interp::Lookup(const Expr& id, const std::shared_ptr<Frame>& f) {
  const Binding& b = id.binding;
  switch (b.scope) {
    case Scope::Local: {
      Frame* k = f.get();
      for (int i = 0; i < b.up && k; ++i) k = k->parent.get();
      if (!k || b.index >= static_cast<int>(k->slots.size())) return Err("internal error: unbound local " + id.name);
      return k->slots[static_cast<size_t>(b.index)];
    }
    case Scope::Global: {
      const auto& g = globals_[static_cast<size_t>(b.index)];
      if (!g) return Err("global variable " + id.name + " referenced before assignment");
      return *g;
    }
    // This index and the next are used unchecked, so both tables must keep the order in which the
    // bindings were numbered.
    case Scope::Predeclared: return predeclared_[static_cast<size_t>(b.index)];
    case Scope::Universal: return Universe()[static_cast<size_t>(b.index)].second;
    case Scope::Unresolved: break;
  }
  return Err("undefined: " + id.name);
}

// Stores into one name, or unpacks the value and calls itself for each target, so nested patterns
// such as `(a, b), c` work. Names bound to predeclared or universal values are refused.
corvane::Result<void> Interp::Assign(const Expr& target, Value v, const std::shared_ptr<Frame>& f) {
  if (target.kind == ExprKind::Ident) {
    const Binding& b = target.binding;
    if (b.scope == Scope::Global) {
      globals_[static_cast<size_t>(b.index)] = std::move(v);
      return corvane::Ok();
    }
    if (b.scope == Scope::Local) {
      Frame* k = f.get();
      for (int i = 0; i < b.up && k; ++i) k = k->parent.get();
      if (!k || b.index >= static_cast<int>(k->slots.size()))
        return Err("internal error: unbound local " + target.name);
      k->slots[static_cast<size_t>(b.index)] = std::move(v);
      return corvane::Ok();
    }
    return Err("cannot assign to " + target.name);
  }
  // Tuple or list of targets.
  CORVANE_TRY(elems, Iterate(*this, v));
  // Counts are compared before anything is stored, so a mismatch at this level changes no target.
  // A nested one can fail later: `a, (b, c) = 1, [2]` sets `a` and then reports the error.
  if (elems.size() != target.elems.size()) {
    return Err(std::string(elems.size() > target.elems.size() ? "too many" : "not enough") + " values to unpack (got " +
               std::to_string(elems.size()) + ", want " + std::to_string(target.elems.size()) + ")");
  }
  for (size_t i = 0; i < elems.size(); ++i) {
    if (auto r = Assign(*target.elems[i], std::move(elems[i]), f); !r) return r;
  }
  return corvane::Ok();
}

// Evaluates children through Eval, so each is charged and positioned, and returns its own errors
// plain for Eval to complete.
ValueResult Interp::EvalInner(const Expr& e, const std::shared_ptr<Frame>& f) {
  switch (e.kind) {
    case ExprKind::Ident: return Lookup(e, f);
    case ExprKind::Literal: return e.literal;
    case ExprKind::List:
    case ExprKind::Tuple: {
      std::vector<Value> elems;
      elems.reserve(e.elems.size());
      for (const auto& x : e.elems) {
        CORVANE_TRY(v, Eval(*x, f));
        elems.push_back(std::move(v));
      }
      return e.kind == ExprKind::List ? List(std::move(elems)) : Tuple(std::move(elems));
    }
    case ExprKind::Dict: {
      auto d = NewDict();
      // Keys and values alternate in elems, so `{1: 2, 3: 4}` has four entries and i takes the
      // values 0 and 2.
      for (size_t i = 0; i + 1 < e.elems.size(); i += 2) {
        CORVANE_TRY(k, Eval(*e.elems[i], f));
        CORVANE_TRY(v, Eval(*e.elems[i + 1], f));
        // Must come before Get, so that the duplicate test works on a hashable key.
        if (auto r = CheckHashable(k); !r) return corvane::Fail(r.take_error());
        if (d->Get(k)) return Err("duplicate key: " + Repr(k));
        if (auto r = d->Set(std::move(k), std::move(v)); !r) return corvane::Fail(r.take_error());
      }
      return Value::MakeObject(Kind::Dict, std::move(d));
    }
    case ExprKind::ListComp:
    case ExprKind::DictComp: return EvalComprehension(e, f);
    case ExprKind::Unary: {
      CORVANE_TRY(x, Eval(*e.elems[0], f));
      if (e.op == Tok::Not) return Bool(!Truth(x));
      return UnaryOp(e.op, x);
    }
    case ExprKind::Binary: {
      CORVANE_TRY(x, Eval(*e.elems[0], f));
      CORVANE_TRY(y, Eval(*e.elems[1], f));
      return BinaryOp(*this, e.op, x, y);
    }
    case ExprKind::And: {
      CORVANE_TRY(x, Eval(*e.elems[0], f));
      // The result is the operand itself, not a Bool, and the right side is skipped once the left
      // decides: `0 and f()` gives 0 without calling f, and `0 or "a"` gives "a".
      if (!Truth(x)) return x;
      return Eval(*e.elems[1], f);
    }
    case ExprKind::Or: {
      CORVANE_TRY(x, Eval(*e.elems[0], f));
      if (Truth(x)) return x;
      return Eval(*e.elems[1], f);
    }
    case ExprKind::Cond: {
      CORVANE_TRY(c, Eval(*e.elems[0], f));
      // Elements are condition, then-value and else-value; the branch not chosen is never
      // evaluated.
      return Eval(*e.elems[Truth(c) ? 1 : 2], f);
    }
    case ExprKind::Lambda: return MakeLambda(e, f);
    case ExprKind::Index: {
      CORVANE_TRY(x, Eval(*e.elems[0], f));
      CORVANE_TRY(k, Eval(*e.elems[1], f));
      return Index(x, k);
    }
    case ExprKind::Slice: {
      CORVANE_TRY(x, Eval(*e.elems[0], f));
      Value parts[3];
      for (int i = 0; i < 3; ++i) {
        // Element 0 is the operand and 1 to 3 are start, stop and step. A part left out is a null
        // pointer, as the stop in `x[1:]`, and reaches Slice as a default Value.
        if (e.elems[static_cast<size_t>(i) + 1]) {
          CORVANE_TRY(v, Eval(*e.elems[static_cast<size_t>(i) + 1], f));
          parts[i] = std::move(v);
        }
      }
      return Slice(*this, x, parts[0], parts[1], parts[2]);
    }
    case ExprKind::Dot: {
      CORVANE_TRY(x, Eval(*e.elems[0], f));
      if (auto m = Method(x, e.name)) return *m;
      return Err(std::string(TypeName(x)) + " has no ." + e.name + " field or method");
    }
    case ExprKind::Call: return EvalCall(e, f);
  }
  return Err("unknown expression");
}

// Loop variables live in one new frame, so they do not leak into the enclosing scope. Each pass
// overwrites the same slots, so both functions from `[lambda: x for x in [1, 2]]` return 2 when
// called later.
ValueResult Interp::EvalComprehension(const Expr& e, const std::shared_ptr<Frame>& f) {
  auto frame = NewFrame(static_cast<size_t>(e.frame_size), f);
  Value result = e.kind == ExprKind::ListComp ? List({}) : Dict({});
  // The first iterable belongs to the enclosing scope.
  CORVANE_TRY(first, Eval(*e.clauses[0].expr, f));
  CORVANE_TRY(elems, Iterate(*this, first));
  for (auto& x : elems) {
    if (auto r = Assign(*e.clauses[0].target, std::move(x), frame); !r) return corvane::Fail(r.take_error());
    if (auto r = RunClauses(e, 1, frame, result); !r) return corvane::Fail(r.take_error());
  }
  return result;
}

// Handles one clause and recurses for the rest; past the last one it adds an element to the
// result. In `[x * y for x in [1, 2] if x > 1 for y in [3, 4]]`, x = 1 stops at the condition with
// Ok, and x = 2 goes on to add 6 and 8.
corvane::Result<void> Interp::RunClauses(const Expr& e, size_t clause, const std::shared_ptr<Frame>& f,
                                         const Value& result) {
  if (clause == e.clauses.size()) {
    if (e.kind == ExprKind::ListComp) {
      CORVANE_TRY(v, Eval(*e.elems[0], f));
      auto& list = result.As<ListObject>();
      // Tested before the push, so the list can reach kMaxCollection elements but not pass it.
      if (static_cast<int64_t>(list.elems.size()) >= kMaxCollection) return Err("list too large");
      list.elems.push_back(std::move(v));
      return corvane::Ok();
    }
    CORVANE_TRY(k, Eval(*e.elems[0], f));
    CORVANE_TRY(v, Eval(*e.elems[1], f));
    return result.As<DictObject>().Set(std::move(k), std::move(v));
  }
  const Clause& c = e.clauses[clause];
  CORVANE_TRY(x, Eval(*c.expr, f));
  if (!c.is_for) {
    if (!Truth(x)) return corvane::Ok();
    return RunClauses(e, clause + 1, f, result);
  }
  CORVANE_TRY(elems, Iterate(*this, x));
  for (auto& v : elems) {
    if (auto r = Assign(*c.target, std::move(v), f); !r) return r;
    if (auto r = RunClauses(e, clause + 1, f, result); !r) return r;
  }
  return corvane::Ok();
}

// Defaults are evaluated once, here, in the defining frame, not at each call. The function points
// into the syntax tree, which must outlive it.
ValueResult Interp::MakeLambda(const Expr& e, const std::shared_ptr<Frame>& f) {
  auto fn = std::make_shared<FunctionObject>();
  detail::Track(fn);
  fn->file = file_;
  fn->lambda = &e;
  fn->closure = f;
  for (const auto& prm : e.params) {
    if (prm.def) {
      CORVANE_TRY(v, Eval(*prm.def, f));
      fn->defaults.push_back(std::move(v));
    } else {
      // A filler for parameters without a default, so that CallLambda can use the parameter's own
      // index in this list.
      fn->defaults.push_back(None());
    }
  }
  return Value::MakeObject(Kind::Function, std::move(fn));
}

// Resolves the callee first, then evaluates the arguments from left to right, so an unknown method
// is reported before any argument runs.
ValueResult Interp::EvalCall(const Expr& e, const std::shared_ptr<Frame>& f) {
  // `x.name(...)` calls the method directly, without making a bound-method value.
  const Expr& callee = *e.elems[0];
  Value fn, recv;
  BuiltinFn method = nullptr;
  if (callee.kind == ExprKind::Dot) {
    CORVANE_TRY(x, Eval(*callee.elems[0], f));
    method = MethodFn(x, callee.name);
    if (!method) {
      // The callee node itself does not pass through Eval here, so its position is added by hand;
      // otherwise the error would point to the whole call.
      return corvane::Fail(
          corvane::Error(ErrorAt(file_->syntax->filename, callee.pos,
                                 std::string(TypeName(x)) + " has no ." + callee.name + " field or method"),
                         kPositioned));
    }
    recv = std::move(x);
  } else {
    CORVANE_TRY(v, Eval(callee, f));
    fn = std::move(v);
  }
  Args args;
  for (const Arg& a : e.args) {
    CORVANE_TRY(v, Eval(*a.value, f));
    switch (a.kind) {
      case ArgKind::Positional: args.positional.push_back(std::move(v)); break;
      case ArgKind::Keyword: args.named.emplace_back(a.name, std::move(v)); break;
      // Elements join the positional list in order: `f(1, *[2, 3])` passes 1, 2, 3.
      case ArgKind::Star: {
        CORVANE_TRY(elems, Iterate(*this, v));
        for (auto& x : elems) args.positional.push_back(std::move(x));
        break;
      }
      case ArgKind::StarStar: {
        if (v.kind() != Kind::Dict) return Err("argument after ** must be a dict, not " + std::string(TypeName(v)));
        // Repeated names are not checked here; for a lambda, CallLambda rejects them while
        // binding.
        for (const auto& [k, x] : v.As<DictObject>().Items()) {
          if (k.kind() != Kind::String) return Err("keywords must be strings, not " + std::string(TypeName(k)));
          args.named.emplace_back(k.AsString(), x);
        }
        break;
      }
    }
  }
  if (method) {
    // This path skips Call, so it takes the depth level that Call would have taken.
    EvalGuard guard(*this);
    if (depth_ > thread_.limits.MaxDepth) return Err("maximum recursion depth exceeded");
    return method(*this, recv, args);
  }
  return Call(fn, args);
}

// Arguments may be moved out by the callee, so a caller must not use them again afterwards.
ValueResult Interp::Call(const Value& fn, Args& args) {
  EvalGuard guard(*this);
  if (depth_ > thread_.limits.MaxDepth) return Err("maximum recursion depth exceeded");
  if (fn.kind() == Kind::Builtin) {
    const auto& b = fn.As<BuiltinObject>();
    return b.fn(*this, b.recv, args);
  }
  if (fn.kind() == Kind::Function) return CallLambda(fn.As<FunctionObject>(), args);
  return Err("invalid call of non-function (" + std::string(TypeName(fn)) + ")");
}

// Binds positional arguments, then keywords, then defaults, and evaluates the body. For `lambda a,
// b=2, *r, **k: a` called with (1, 5, 9, z=3): a is 1, b is 5, r is (9,) and k is {"z": 3}.
// Parameter i lives in slot i.
ValueResult Interp::CallLambda(FunctionObject& fn, Args& args) {
  // The flag stays set while the body runs, so recursion through other functions is caught too. It
  // belongs to the function object, so two functions made from one lambda expression may call each
  // other.
  if (fn.active) return Err("function lambda called recursively");
  const Expr& l = *fn.lambda;
  // The parent is the frame where the lambda was made, not the caller's, which gives lexical
  // scoping.
  auto frame = NewFrame(static_cast<size_t>(l.frame_size), fn.closure);
  // Kept apart from the slots so that an explicit None counts as given and is not replaced by the
  // default.
  std::vector<bool> bound(l.params.size(), false);
  int star = -1, starstar = -1;
  size_t plain = 0;
  for (size_t i = 0; i < l.params.size(); ++i) {
    if (l.params[i].kind == ParamKind::Star) star = static_cast<int>(i);
    if (l.params[i].kind == ParamKind::StarStar) starstar = static_cast<int>(i);
    if (l.params[i].kind == ParamKind::Plain) ++plain;
  }
  if (args.positional.size() > plain && star < 0) {
    return Err("lambda: got " + std::to_string(args.positional.size()) + " arguments, want at most " +
               std::to_string(plain));
  }
  std::vector<Value> extra;
  for (size_t i = 0; i < args.positional.size(); ++i) {
    if (i < plain) {
      frame->slots[i] = std::move(args.positional[i]);
      bound[i] = true;
    } else {
      extra.push_back(std::move(args.positional[i]));
    }
  }
  auto kwargs = NewDict();
  for (auto& [name, v] : args.named) {
    size_t i = 0;
    for (; i < l.params.size(); ++i) {
      // Matches plain parameters only; a keyword that equals the name of a star parameter is
      // treated as an unknown one.
      if (l.params[i].kind == ParamKind::Plain && l.params[i].name == name) break;
    }
    if (i == l.params.size()) {
      if (starstar < 0) return Err("lambda: unexpected keyword argument \"" + name + "\"");
      // Catches a repeated extra name, as in `f(z=1, **{"z": 2})`.
      if (kwargs->Get(String(name))) return Err("lambda: got multiple values for parameter \"" + name + "\"");
      if (auto r = kwargs->Set(String(name), std::move(v)); !r) return corvane::Fail(r.take_error());
      continue;
    }
    if (bound[i]) return Err("lambda: got multiple values for parameter \"" + name + "\"");
    frame->slots[i] = std::move(v);
    bound[i] = true;
  }
  for (size_t i = 0; i < l.params.size(); ++i) {
    const Param& prm = l.params[i];
    if (prm.kind != ParamKind::Plain || bound[i]) continue;
    if (!prm.def) return Err("lambda: missing argument for " + prm.name);
    frame->slots[i] = fn.defaults[i];
  }
  // Set even when nothing is left over, so the body then sees an empty tuple, and below an empty
  // dict.
  if (star >= 0) frame->slots[static_cast<size_t>(star)] = Tuple(std::move(extra));
  if (starstar >= 0) frame->slots[static_cast<size_t>(starstar)] = Value::MakeObject(Kind::Dict, kwargs);
  fn.active = true;
  auto r = Eval(*l.elems[0], frame);
  // Errors come back as values, so this also runs after a failed body and the function can be
  // called again.
  fn.active = false;
  return r;
}

}  // namespace ondrix::common::starlark
