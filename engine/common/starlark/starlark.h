// A Starlark expression language: parser, resolver and tree-walking evaluator.
//
// A file holds simple statements (assignments and expressions); the expressions are the whole
// Starlark expression grammar: literals, names, lists, tuples, dicts, indexing and slicing,
// attribute calls, comprehensions, conditional expressions, lambda, and/or/not, comparisons,
// `in` and arithmetic, with the string, dict and list methods and the usual built-ins.
//
// Parse and FileProgram run once, when a configuration is built; the Program is immutable and
// shared by every evaluation. Each Init has its own thread record, globals and values, so many
// flows evaluate one program at once without locks. Input comes from configuration documents:
// nesting, steps and call depth are bounded, so no program hangs the caller or exhausts its
// stack; exceeding a bound is an ordinary run-time error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result/result.h"
#include "engine/common/starlark/value.h"

namespace ondrix::common::starlark {

struct FileSyntax;
struct CompiledFile;

using StringDict = std::unordered_map<std::string, Value>;

struct Limits {
  uint64_t MaxSteps = 100000;  // evaluation steps per Init (bulk operations count by size)
  int MaxDepth = 200;          // nested evaluation, calls included
};

// The interpreter state of one evaluation. The values an evaluation made (its globals
// included) stay valid while its Thread lives; destroying the Thread empties every list, dict
// and closure they made, and the predeclared lists and dicts it was given, so that reference
// cycles never outlive it. Give each evaluation fresh predeclared containers.
struct Thread {
  explicit Thread(std::string name = {}, Limits l = {}) : Name(std::move(name)), limits(l) {}
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  std::string Name;
  Limits limits;
  uint64_t Steps = 0;  // steps taken by the last Init
  std::vector<std::shared_ptr<Object>> Heap;

  ~Thread() {
    for (auto& o : Heap) o->ClearRefs();
  }
};

// A syntax error reads "<file>:<line>:<col>: <what>".
corvane::Result<std::shared_ptr<FileSyntax>> Parse(std::string_view filename, std::string_view source);

class Program {
 public:
  explicit Program(std::shared_ptr<const CompiledFile> file) : file_(std::move(file)) {}
  // Runs the file's statements in order; the globals they assigned, or the first run-time
  // error ("<file>:<line>:<col>: <what>").
  corvane::Result<StringDict> Init(Thread& thread, const StringDict& predeclared) const;
  // The same run, answering only with one global (none when the file did not assign it):
  // cheaper when the caller reads a single result.
  corvane::Result<std::optional<Value>> InitGlobal(Thread& thread,
                                                   std::span<const std::pair<std::string_view, Value>> predeclared,
                                                   std::string_view global) const;

 private:
  std::shared_ptr<const CompiledFile> file_;
};

// Resolves every name of the parsed file (which the program then owns): assigned at file level (a global), accepted by
// `isPredeclared`, or a built-in; anything else is the error "<file>:<line>:<col>: undefined: <name>".
corvane::Result<std::shared_ptr<const Program>> FileProgram(std::shared_ptr<FileSyntax> file,
                                                            const std::function<bool(std::string_view)>& isPredeclared);

}  // namespace ondrix::common::starlark
