// Name resolution: every identifier becomes a local slot, a global, a predeclared name or a
// built-in, once, so evaluation never looks names up by text.
#include <algorithm>
#include <unordered_map>

#include "engine/common/starlark/interp.h"
#include "engine/common/starlark/scanner.h"

namespace ondrix::common::starlark {
namespace {

// Names of one lambda or comprehension scope. A name's index is its slot in the frame, so entries
// must not be removed or reordered. The parent pointer refers to a block on Resolve's stack and is
// good only during that call.
struct Block {
  std::vector<std::string> names;
  Block* parent = nullptr;

  // A repeated name gets its existing slot back, so "for x in a for x in b" uses a single slot.
  int Declare(const std::string& name) {
    auto it = std::find(names.begin(), names.end(), name);
    if (it != names.end()) return static_cast<int>(it - names.begin());
    names.push_back(name);
    return static_cast<int>(names.size() - 1);
  }
  int Find(const std::string& name) const {
    auto it = std::find(names.begin(), names.end(), name);
    return it == names.end() ? -1 : static_cast<int>(it - names.begin());
  }
};

class Resolver {
 public:
  Resolver(CompiledFile& out, const std::function<bool(std::string_view)>& isPredeclared)
      : out_(out), isPredeclared_(isPredeclared) {}

  corvane::Result<void> File() {
    // Names assigned anywhere at file level are globals everywhere in the file.
    for (const Stmt& s : out_.syntax->stmts) {
      if (s.target) CollectGlobals(*s.target);
    }
    for (Stmt& s : out_.syntax->stmts) {
      // The value is resolved before the target, so of two undefined names the one in the value is
      // reported.
      if (auto r = Resolve(*s.value, nullptr); !r) return r;
      if (s.target) {
        if (auto r = Resolve(*s.target, nullptr); !r) return r;
      }
    }
    return corvane::Ok();
  }

 private:
  void CollectGlobals(const Expr& t) {
    if (t.kind == ExprKind::Ident) {
      // The index is taken before the push, so it equals the name's position in globals. emplace
      // fails for a known name: "a, b = 1, 2" then "a = 3" gives a index 0 and b index 1, with no
      // third entry.
      if (global_index_.emplace(t.name, static_cast<int>(out_.globals.size())).second) out_.globals.push_back(t.name);
      return;
    }
    for (const auto& e : t.elems) CollectGlobals(*e);
  }

  void DeclareTargets(Expr& t, Block& b) {
    if (t.kind == ExprKind::Ident) {
      b.Declare(t.name);
      return;
    }
    for (auto& e : t.elems) DeclareTargets(*e, b);
  }

  // Searches from the innermost scope outwards, then globals, predeclared names and built-ins, so
  // a file's own assignment hides the names supplied to it. In "lambda x: lambda y: x + y" the
  // inner body binds y to slot 0 with up 0, and x to slot 0 with up 1.
  corvane::Result<void> Bind(Expr& id, Block* b) {
    int up = 0;
    for (Block* k = b; k; k = k->parent, ++up) {
      const int i = k->Find(id.name);
      if (i >= 0) {
        id.binding = {Scope::Local, i, up};
        return corvane::Ok();
      }
    }
    if (auto it = global_index_.find(id.name); it != global_index_.end()) {
      id.binding = {Scope::Global, it->second, 0};
      return corvane::Ok();
    }
    // An empty function means there are no predeclared names. Only names the file uses are
    // recorded, numbered by first use.
    if (isPredeclared_ && isPredeclared_(id.name)) {
      auto [it, added] = predeclared_index_.emplace(id.name, static_cast<int>(out_.predeclared.size()));
      if (added) out_.predeclared.push_back(id.name);
      id.binding = {Scope::Predeclared, it->second, 0};
      return corvane::Ok();
    }
    if (const int u = UniverseIndex(id.name); u >= 0) {
      id.binding = {Scope::Universal, u, 0};
      return corvane::Ok();
    }
    return corvane::Fail(ErrorAt(out_.syntax->filename, id.pos, "undefined: " + id.name));
  }

  corvane::Result<void> Resolve(Expr& e, Block* b) {
    switch (e.kind) {
      case ExprKind::Ident: return Bind(e, b);
      case ExprKind::Lambda: {
        for (auto& prm : e.params) {
          if (prm.def) {
            // Defaults are resolved in the enclosing block, so in "lambda x=x: x" the default
            // refers to an outer x.
            if (auto r = Resolve(*prm.def, b); !r) return r;
          }
        }
        Block inner{{}, b};
        for (auto& prm : e.params) inner.Declare(prm.name);
        if (auto r = Resolve(*e.elems[0], &inner); !r) return r;
        e.frame_size = static_cast<int>(inner.names.size());
        return corvane::Ok();
      }
      case ExprKind::ListComp:
      case ExprKind::DictComp: {
        // The first iterable is evaluated outside the comprehension's own scope.
        if (auto r = Resolve(*e.clauses[0].expr, b); !r) return r;
        Block inner{{}, b};
        for (auto& c : e.clauses) {
          // Loop variables of all clauses are declared before any later clause is resolved, so a
          // name bound by a later clause is already local in an earlier filter.
          if (c.is_for) DeclareTargets(*c.target, inner);
        }
        for (size_t i = 0; i < e.clauses.size(); ++i) {
          Clause& c = e.clauses[i];
          if (i > 0) {
            if (auto r = Resolve(*c.expr, &inner); !r) return r;
          }
          if (c.is_for) {
            if (auto r = Resolve(*c.target, &inner); !r) return r;
          }
        }
        // The element comes first in the source but is resolved last, in the block that holds the
        // loop variables.
        for (auto& x : e.elems) {
          if (auto r = Resolve(*x, &inner); !r) return r;
        }
        e.frame_size = static_cast<int>(inner.names.size());
        return corvane::Ok();
      }
      default: break;
    }
    for (auto& x : e.elems) {
      // Omitted slice parts are null.
      if (x) {
        if (auto r = Resolve(*x, b); !r) return r;
      }
    }
    for (auto& a : e.args) {
      if (auto r = Resolve(*a.value, b); !r) return r;
    }
    return corvane::Ok();
  }

  CompiledFile& out_;
  const std::function<bool(std::string_view)>& isPredeclared_;
  std::unordered_map<std::string, int> global_index_;
  std::unordered_map<std::string, int> predeclared_index_;
};

}  // namespace

// Bindings are written into the syntax tree passed in, so after a failure that tree may be partly
// bound.
corvane::Result<std::shared_ptr<const Program>> FileProgram(
    std::shared_ptr<FileSyntax> file, const std::function<bool(std::string_view)>& isPredeclared) {
  auto compiled = std::make_shared<CompiledFile>();
  compiled->syntax = std::move(file);
  if (auto r = Resolver(*compiled, isPredeclared).File(); !r) return corvane::Fail(r.take_error());
  return std::make_shared<const Program>(std::shared_ptr<const CompiledFile>(std::move(compiled)));
}

corvane::Result<StringDict> Program::Init(Thread& thread, const StringDict& predeclared) const {
  // The step count starts again at zero for each run on the same thread object.
  thread.Steps = 0;
  Interp in(thread, file_);
  return in.Run(predeclared);
}

// Runs the file like Init, but asks the interpreter for one global afterwards instead of returning
// them all.
corvane::Result<std::optional<Value>> Program::InitGlobal(
    Thread& thread, std::span<const std::pair<std::string_view, Value>> predeclared, std::string_view global) const {
  thread.Steps = 0;
  Interp in(thread, file_);
  if (auto r = in.Exec(predeclared); !r) return corvane::Fail(r.take_error());
  return in.Global(global);
}

}  // namespace ondrix::common::starlark
