/*
 * Runs small Starlark sources through the whole chain of parse, name resolution and evaluation,
 * and compares the printed result or the error text with what is expected. The table-driven tests
 * go through one helper that folds a failure at any stage into a string whose prefix names the
 * stage, so a single string comparison covers success and failure alike. The remaining tests probe
 * the step, depth and nesting bounds, lists that contain themselves, and one compiled program run
 * several times with separate threads and inputs.
 */
#include "engine/common/starlark/starlark.h"

#include <gtest/gtest.h>

#include <string>

namespace ondrix::common::starlark {
namespace {

// Evaluates `x = (<expr>)` with `attrs` predeclared; the repr of x, or "error: <text>".
std::string EvalExpr(const std::string& expr, Limits limits = {}, StringDict predeclared = {}) {
  // The wrapper puts five characters before the expression, so its first character is column 6 in
  // expected positions. The parentheses also let a bare comma list such as `1, 2` form one tuple.
  auto file = Parse("t.star", "x = (" + expr + ")");
  if (!file) return "syntax: " + file.error().text();
  auto prog = FileProgram(std::move(file).value(), [](std::string_view n) { return n == "attrs"; });
  if (!prog) return "compile: " + prog.error().text();
  Thread th("test", limits);
  // A new dict is built on each call, so a case that changes `attrs`, such as the one calling
  // `pop`, leaves later cases unaffected.
  if (predeclared.empty()) {
    predeclared["attrs"] = Dict({{String(":method"), String("GET")}, {String(":path"), String("/api/v1")}});
  }
  auto globals = (*prog)->Init(th, predeclared);
  if (!globals) return "error: " + globals.error().text();
  // The repr is taken while `th` is still alive, because destroying the thread empties the lists
  // and dicts that the globals refer to.
  return Repr(globals->at("x"));
}

struct Case {
  const char* expr;
  const char* want;  // ending in ": " means a prefix of the answer
};

void Check(const Case& c) {
  const std::string got = EvalExpr(c.expr);
  // A bare "error: " accepts any run-time failure but still rejects a "syntax: " or "compile: "
  // answer, so the failing stage is checked even where the wording is not.
  if (std::string(c.want).ends_with(": ")) {
    EXPECT_TRUE(got.starts_with(c.want)) << c.expr << " -> " << got;
  } else {
    EXPECT_EQ(got, c.want) << c.expr;
  }
}

TEST(Starlark, Expressions) {
  // Several cases pack related checks into one tuple. In the division case, -7 // 2 gives -4
  // because the quotient rounds down, and 7 % -3 gives -2 because the remainder takes the
  // divisor's sign: 7 = -3 * -3 - 2.
  const Case cases[] = {
      // literals and arithmetic
      {"1 + 2 * 3", "7"},
      {"(1 + 2) * 3", "9"},
      {"7 // 2, -7 // 2, 7 % -3, -7 % 3", "(3, -4, -2, 2)"},
      {"7 / 2", "3.5"},
      {"2.0 * 3", "6.0"},
      {"1 << 4 | 1, 6 & 3, 6 ^ 3, ~5, -8 >> 1", "(17, 2, 5, -6, -4)"},
      {"0x1F + 0o17 + 0b11", "49"},
      {"'a' + \"b\" + r'\\n'", "\"ab\\\\n\""},
      {"'ab' * 3", "\"ababab\""},
      {"[1] * 2 + [3]", "[1, 1, 3]"},
      {"(1,) + (2,)", "(1, 2)"},
      {"()", "()"},
      {"None", "None"},
      {"'\\x41\\u00e9'", "\"Aé\""},
      {"'%s=%d %r' % ('k', 5, 'v')", "\"k=5 \\\"v\\\"\""},
      // logic and comparison
      {"1 < 2 and 'b' > 'a'", "True"},
      {"0 or 'x'", "\"x\""},
      {"1 and 0", "0"},
      {"not []", "True"},
      {"[1, 2] < [1, 3]", "True"},
      {"(1, 'a') == (1, 'a')", "True"},
      {"1 == 1.0", "True"},
      {"'am' in 'example'", "True"},
      {"3 not in [1, 2]", "True"},
      {"'k' in {'k': 1}", "True"},
      {"4 in range(0, 10, 2)", "True"},
      {"5 in range(0, 10, 2)", "False"},
      {"'yes' if 1 > 2 else 'no'", "\"no\""},
      // collections, indexing and slicing
      {"[1, 2, 3][-1]", "3"},
      {"'hello'[1:4]", "\"ell\""},
      {"'hello'[::-1]", "\"olleh\""},
      {"[0, 1, 2, 3, 4][1::2]", "[1, 3]"},
      {"{'a': 1, 'b': 2}['b']", "2"},
      {"len({'a': 1})", "1"},
      {"range(5)[1:3]", "[1, 2]"},
      {"[1, 2, 3][5:]", "[]"},
      // comprehensions, lambda
      {"[x * x for x in range(5) if x % 2 == 0]", "[0, 4, 16]"},
      {"{k: v for k, v in [('a', 1), ('b', 2)]}", "{\"a\": 1, \"b\": 2}"},
      {"[(x, y) for x in [1, 2] for y in 'ab'.elems()]", "[(1, \"a\"), (1, \"b\"), (2, \"a\"), (2, \"b\")]"},
      {"(lambda a, b=10: a + b)(1)", "11"},
      {"(lambda *args, **kw: (args, kw))(1, 2, k=3)", "((1, 2), {\"k\": 3})"},
      {"(lambda n: [lambda: n + i for i in range(2)])(10)[1]()", "11"},
      {"sorted([3, 1, 2], reverse=True)", "[3, 2, 1]"},
      {"sorted(['bb', 'a', 'ccc'], key=len)", "[\"a\", \"bb\", \"ccc\"]"},
      // built-ins
      {"min(3, 1, 2), max([1, 5, 2]), max(['aa', 'b'], key=len)", "(1, 5, \"aa\")"},
      {"any([0, '', 1]), all([1, 'x']), all([])", "(True, True, True)"},
      {"list(enumerate('ab'.elems(), start=1))", "[(1, \"a\"), (2, \"b\")]"},
      {"zip([1, 2, 3], 'ab'.elems())", "[(1, \"a\"), (2, \"b\")]"},
      {"int('42'), int('-0x10', 0), int(3.9), int('ff', 16), bool(''), str(1.5), type({})",
       "(42, -16, 3, 255, False, \"1.5\", \"dict\")"},
      {"dict([('a', 1)], b=2), tuple([1]), list((1, 2))", "({\"a\": 1, \"b\": 2}, (1,), [1, 2])"},
      {"hasattr('x', 'upper'), hasattr('x', 'nope'), getattr({}, 'nope', 7)", "(True, False, 7)"},
      // string methods
      {"'a,b,,c'.split(','), ' a  b '.split(), 'a b c'.rsplit(' ', 1)",
       "([\"a\", \"b\", \"\", \"c\"], [\"a\", \"b\"], [\"a b\", \"c\"])"},
      {"'-'.join(['a', 'b']), 'Hello'.lower(), 'hello world'.title(), 'abc'.upper()",
       "(\"a-b\", \"hello\", \"Hello World\", \"ABC\")"},
      {"'/api/v1'.startswith(('/x', '/api')), 'x.com'.endswith('.com'), '  x '.strip()", "(True, True, \"x\")"},
      {"'banana'.count('an'), 'banana'.find('na'), 'banana'.rfind('na'), 'banana'.replace('a', 'o', 2)",
       "(2, 2, 4, \"bonona\")"},
      {"'k=v=w'.partition('='), 'k=v=w'.rpartition('='), 'a\\nb\\r\\nc'.splitlines()",
       "((\"k\", \"=\", \"v=w\"), (\"k=v\", \"=\", \"w\"), [\"a\", \"b\", \"c\"])"},
      {"'{} {0!r}'.format('x')", "error: "},
      {"'{} {name}'.format('x', name='n'), 'ab'.removeprefix('a'), '12'.isdigit()", "(\"x n\", \"b\", True)"},
      // dict methods on the predeclared attributes
      {"attrs[':method'] == 'GET' and attrs[':path'].startswith('/api')", "True"},
      {"attrs.get('host', 'none'), sorted(attrs.keys()), len(attrs.items())",
       "(\"none\", [\":method\", \":path\"], 2)"},
      {"attrs.pop(':method'), attrs", "(\"GET\", {\":path\": \"/api/v1\"})"},
  };
  for (const auto& c : cases) Check(c);
}

TEST(Starlark, Errors) {
  // Expected columns count from 6, the first character of the expression, and binary operators
  // report their own position. In `1 / 0` the operand is at 6 and the slash at 8; in
  // `attrs['host']` the five letters fill 6 to 10, so the bracket is at 11.
  const Case cases[] = {
      // syntax: position and cause
      {"1 +", "syntax: t.star:1:9: got ), want expression"},
      {"1 < 2 < 3", "syntax: t.star:1:12: operator < is not associative"},
      {"'unterminated", "syntax: t.star:1:6: unexpected end of file in string literal"},
      {"def", "syntax: t.star:1:6: keyword def is not allowed here"},
      {"[1, 2", "syntax: "},
      {"'a' 'b'", "syntax: "},
      // compile: undefined names
      {"foo + 1", "compile: t.star:1:6: undefined: foo"},
      {"[y for x in [1]]", "compile: t.star:1:7: undefined: y"},
      // run time
      {"attrs['host']", "error: t.star:1:11: key \"host\" not in dict"},
      {"1 / 0", "error: t.star:1:8: floating-point division by zero"},
      {"9223372036854775807 + 1", "error: t.star:1:26: integer overflow"},
      {"'a' + 1", "error: t.star:1:10: unknown binary op: string + int"},
      {"[1][3]", "error: t.star:1:9: index 3 out of range: length 1"},
      {"{[1]: 2}", "error: t.star:1:6: unhashable type: list"},
      {"len(1)", "error: "},
      {"(lambda: 1)(2)", "error: "},
      {"'x'.nope()", "error: t.star:1:9: string has no .nope field or method"},
      {"int('12x')", "error: "},
      {"sorted([1, 'a'])", "error: "},
      {"{'a': 1, 'a': 2}", "error: t.star:1:6: duplicate key: \"a\""},
  };
  for (const auto& c : cases) Check(c);
}

// Input from configuration documents: nothing may hang the caller or exhaust its memory or
// stack; each bound is an ordinary error.
TEST(Starlark, LimitsStopRunawayPrograms) {
  // These run under the default limits of 100000 steps and depth 200. The nested comprehension,
  // for example, would produce 1000 * 1000 elements, ten times the step budget, although neither
  // range alone exceeds it.
  const Case cases[] = {
      {"[x for x in range(1000000000)]", "error: "},
      {"[[y for y in range(1000)] for x in range(1000)]", "error: "},
      {"'a' * 1000000000", "error: "},
      {"len([0] * 10000 * 10000)", "error: "},
      {"(lambda f: f(f))(lambda g: g(g))", "error: "},
      {"sorted(range(200000))", "error: "},
  };
  for (const auto& c : cases) Check(c);
  // The message is checked here, so the test fails if some other bound stops the program first:
  // 200000 elements cannot fit in 100000 steps.
  EXPECT_NE(EvalExpr("[x for x in range(200000)]").find("too many steps"), std::string::npos);
  // The self-calling lambda must be refused as recursion, not merely stopped by running out of
  // steps or depth.
  EXPECT_NE(EvalExpr("(lambda f: f(f))(lambda g: g(g))").find("called recursively"), std::string::npos);
  // Deep nesting is refused by the parser before anything recurses over it.
  EXPECT_TRUE(EvalExpr(std::string(5000, '(') + "1" + std::string(5000, ')')).starts_with("syntax: "));
  // Prefix operators nest without any brackets, so a bound that counted only brackets would miss
  // this input.
  EXPECT_TRUE(EvalExpr(std::string(5000, '-') + "1").starts_with("syntax: "));
  // A left-associative chain has no visible nesting, yet `1+1+1` becomes `(1+1)+1`, so 5000
  // additions would give a tree about 5000 levels high. The "syntax: " prefix shows that it is
  // turned down before evaluation.
  std::string chain = "1";
  for (int i = 0; i < 5000; ++i) chain += "+1";
  EXPECT_TRUE(EvalExpr(chain).starts_with("syntax: "));
  // A small step budget stops what a large one allows.
  EXPECT_EQ(EvalExpr("len([x for x in range(100)])"), "100");
  // Only the step limit differs from the defaults; the 100 elements that passed above no longer
  // fit in 50 steps.
  EXPECT_TRUE(EvalExpr("len([x for x in range(100)])", Limits{50, 200}).starts_with("error: "));
}

TEST(Starlark, CyclesAreFreedAndPrinted) {
  // A list holding itself prints with an ellipsis and does not leak (the sanitizer build checks).
  const std::string got = EvalExpr("[x.append(x) or len(str(x)) > 0 for x in [[]]]");
  // `append` returns None, which is false, so `or` goes on to evaluate the part that prints the
  // list.
  EXPECT_EQ(got, "[True]");
  // Comparing the list with itself descends through the same element until the comparison depth
  // runs out, which must surface as an error and not as an answer or a crash.
  EXPECT_TRUE(EvalExpr("[x.append(x) or x == x for x in [[]]]").starts_with("error: "));
}

TEST(Starlark, ProgramIsSharedAcrossEvaluations) {
  auto file = Parse("attr.star", "satisfied=(attrs.get('k') == 'v')");
  ASSERT_TRUE(file.has_value());
  auto prog = FileProgram(std::move(file).value(), [](std::string_view n) { return n == "attrs"; });
  ASSERT_TRUE(prog.has_value());
  // Returning to "v" after "w" shows that no result or state is carried from one run to the next.
  // Each pass builds its own dict because the thread's destructor may empty the one it was given.
  for (const char* v : {"v", "w", "v"}) {
    Thread th("matcher");
    auto g = (*prog)->Init(th, {{"attrs", Dict({{String("k"), String(v)}})}});
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(Truth(g->at("satisfied")), std::string(v) == "v");
  }
}

}  // namespace
}  // namespace ondrix::common::starlark
