// The syntax tree of Starlark files, and the tokens it is built from. Internal to the module.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/starlark/value.h"

namespace ondrix::common::starlark {

enum class Tok : uint8_t {
  Eof,
  Newline,
  Ident,
  Int,
  Float,
  String,
  // punctuation
  LParen,
  RParen,
  LBrack,
  RBrack,
  LBrace,
  RBrace,
  Comma,
  Colon,
  Semi,
  Dot,
  Assign,
  Plus,
  Minus,
  Star,
  StarStar,
  Slash,
  SlashSlash,
  Percent,
  Pipe,
  Amp,
  Caret,
  Tilde,
  LtLt,
  GtGt,
  Eq,
  Ne,
  Lt,
  Gt,
  Le,
  Ge,
  PlusEq,
  MinusEq,
  StarEq,
  SlashEq,
  SlashSlashEq,
  PercentEq,
  // keywords
  And,
  Or,
  Not,
  In,
  If,
  Else,
  For,
  Lambda,
  None,
  True,
  False,
  NotIn,
  // reserved words that no expression may use
  Reserved,
};

struct Pos {
  int line = 1;
  int col = 1;
};

struct Token {
  Tok kind = Tok::Eof;
  Pos pos;
  std::string text;  // identifier name or decoded string literal
  int64_t ival = 0;
  double fval = 0;
};

// Where a name lives once resolved.
enum class Scope : uint8_t { Unresolved, Local, Global, Predeclared, Universal };

struct Binding {
  Scope scope = Scope::Unresolved;
  int index = 0;  // slot in its frame, global table, predeclared table or built-in table
  int up = 0;     // for Local: how many frames outwards
};

enum class ExprKind : uint8_t {
  Ident,
  Literal,
  List,
  Tuple,
  Dict,
  ListComp,
  DictComp,
  Unary,
  Binary,
  And,
  Or,
  Cond,
  Lambda,
  Index,
  Slice,
  Dot,
  Call,
};

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

struct Clause {
  bool is_for = true;  // else an `if` filter
  ExprPtr target;      // for: the loop variables
  ExprPtr expr;        // for: the iterable; if: the condition
};

enum class ParamKind : uint8_t { Plain, Star, StarStar };

struct Param {
  std::string name;
  ParamKind kind = ParamKind::Plain;
  ExprPtr def;  // default value, evaluated when the lambda is made
  Pos pos;
  Binding binding;
};

enum class ArgKind : uint8_t { Positional, Keyword, Star, StarStar };

struct Arg {
  ArgKind kind = ArgKind::Positional;
  std::string name;  // keyword arguments
  ExprPtr value;
};

struct Expr {
  ExprKind kind;
  Pos pos;
  Tok op = Tok::Eof;            // Unary, Binary
  std::string name;             // Ident, Dot
  Binding binding;              // Ident
  Value literal;                // Literal
  std::vector<ExprPtr> elems;   // List, Tuple; Dict keys and values interleaved; Index/Slice/
                                // Binary/Cond/And/Or operands; Dot receiver; Call callee
  std::vector<Clause> clauses;  // comprehensions
  std::vector<Param> params;    // Lambda
  std::vector<Arg> args;        // Call
  int frame_size = 0;           // Lambda and comprehensions: slots of their frame
  int depth = 1;                // height of the subtree, bounded by the parser

  Expr(ExprKind k, Pos p) : kind(k), pos(p) {}
};

struct Stmt {
  Pos pos;
  ExprPtr target;        // null for an expression statement
  Tok op = Tok::Assign;  // Assign or an augmented operator (PlusEq, ...)
  ExprPtr value;
};

}  // namespace ondrix::common::starlark

namespace ondrix::common::starlark {

struct FileSyntax {
  std::string filename;
  std::vector<Stmt> stmts;
};

struct CompiledFile {
  std::shared_ptr<FileSyntax> syntax;
  std::vector<std::string> globals;      // names by global index
  std::vector<std::string> predeclared;  // names by predeclared index
};

}  // namespace ondrix::common::starlark
