// The evaluator's internals shared by the tree walker and the built-in library.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/common/starlark/starlark.h"
#include "engine/common/starlark/syntax.h"

namespace ondrix::common::starlark {

// Largest string, list, tuple or dict any operation may build; bulk work also costs steps in
// proportion to its size, so the step limit bounds both time and memory of one evaluation.
inline constexpr int64_t kMaxCollection = int64_t{1} << 22;

struct Frame final : Object {
  std::vector<Value> slots;
  std::shared_ptr<Frame> parent;
  void ClearRefs() override {
    slots.clear();
    parent.reset();
  }
};

// A new dictionary or frame, tracked with the running evaluation.
std::shared_ptr<DictObject> NewDict();
std::shared_ptr<Frame> NewFrame(size_t slots, std::shared_ptr<Frame> parent);

struct FunctionObject final : Object {
  std::shared_ptr<const CompiledFile> file;  // keeps the syntax tree alive
  const Expr* lambda = nullptr;
  std::shared_ptr<Frame> closure;
  std::vector<Value> defaults;  // one per parameter; None where it has no default
  bool active = false;          // on the call stack (Starlark has no recursion)
  void ClearRefs() override {
    closure.reset();
    defaults.clear();
  }
};

struct Args {
  std::vector<Value> positional;
  std::vector<std::pair<std::string, Value>> named;
};

class Interp;
using BuiltinFn = ValueResult (*)(Interp& in, const Value& recv, Args& args);

struct BuiltinObject final : Object {
  BuiltinObject(std::string_view name, BuiltinFn fn, Value recv) : name(name), fn(fn), recv(std::move(recv)) {}
  std::string_view name;
  BuiltinFn fn;
  Value recv;  // the receiver of a bound method; None for a global built-in
};

class Interp {
 public:
  Interp(Thread& thread, std::shared_ptr<const CompiledFile> file) : thread_(thread), file_(std::move(file)) {}

  corvane::Result<StringDict> Run(const StringDict& predeclared);
  // Runs the file; the globals it assigned are then read with Global.
  corvane::Result<void> Exec(std::span<const std::pair<std::string_view, Value>> predeclared);
  std::optional<Value> Global(std::string_view name) const;

  // Charges `n` steps; fails once the limit is passed.
  corvane::Result<void> Charge(uint64_t n);
  ValueResult Call(const Value& fn, Args& args);

 private:
  friend struct EvalGuard;
  ValueResult Eval(const Expr& e, const std::shared_ptr<Frame>& f);
  ValueResult EvalInner(const Expr& e, const std::shared_ptr<Frame>& f);
  ValueResult EvalComprehension(const Expr& e, const std::shared_ptr<Frame>& f);
  corvane::Result<void> RunClauses(const Expr& e, size_t clause, const std::shared_ptr<Frame>& f, const Value& result);
  ValueResult EvalCall(const Expr& e, const std::shared_ptr<Frame>& f);
  ValueResult MakeLambda(const Expr& e, const std::shared_ptr<Frame>& f);
  ValueResult CallLambda(FunctionObject& fn, Args& args);
  corvane::Result<void> Assign(const Expr& target, Value v, const std::shared_ptr<Frame>& f);
  ValueResult Lookup(const Expr& id, const std::shared_ptr<Frame>& f);

  Thread& thread_;
  std::shared_ptr<const CompiledFile> file_;
  std::vector<std::optional<Value>> globals_;
  std::vector<Value> predeclared_;
  int depth_ = 0;
};

// Errors of operations carry no position; the evaluator adds the position of the node.
inline corvane::Unexpected<corvane::Error> Err(std::string text) { return corvane::Fail(std::move(text)); }

// The built-in functions, by name, in a fixed order (the resolver stores the index).
const std::vector<std::pair<std::string_view, Value>>& Universe();
int UniverseIndex(std::string_view name);

// `recv.name` for the built-in types' methods; none when the type has no such method.
std::optional<Value> Method(const Value& recv, std::string_view name);
BuiltinFn MethodFn(const Value& recv, std::string_view name);
// The elements of an iterable (list, tuple, dict keys, range); strings are not iterable.
corvane::Result<std::vector<Value>> Iterate(Interp& in, const Value& v);
ValueResult BinaryOp(Interp& in, Tok op, const Value& x, const Value& y);
ValueResult UnaryOp(Tok op, const Value& x);
ValueResult Index(const Value& x, const Value& key);
ValueResult Slice(Interp& in, const Value& x, const Value& lo, const Value& hi, const Value& step);
corvane::Result<int64_t> Len(const Value& v);  // fails for values without a length

}  // namespace ondrix::common::starlark
