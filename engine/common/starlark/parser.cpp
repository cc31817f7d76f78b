// Recursive-descent parser of Starlark simple statements and expressions.
//
// Nesting is bounded (kMaxNesting) so that no input can exhaust the stack of the thread that
// builds a configuration.
#include <algorithm>
#include <string>

#include "engine/common/starlark/scanner.h"
#include "engine/common/starlark/starlark.h"
#include "engine/common/starlark/syntax.h"

namespace ondrix::common::starlark {
namespace {

// This limits live Nest guards, not brackets. A parenthesis level costs two, one in Test and one
// in Operand, so a name inside 49 pairs reaches 2*49+2 = 100 and parses, while 50 pairs fail. A
// call or index level costs one, because Operand has returned before its suffix is read.
constexpr int kMaxNesting = 100;
// Height of any expression tree; long operator or suffix chains deepen a tree as much as
// brackets do, and every later pass (resolver, evaluator, destructor) recurses over it.
constexpr int kMaxTreeDepth = 200;

// Null counts as height 0, because omitted slice parts and parameters without a default are stored
// as null pointers.
int DepthOf(const ExprPtr& e) { return e ? e->depth : 0; }

// Walks the token vector with one cursor, i_. Each grammar method starts on its first token and
// leaves the cursor on the first token it did not use, so a method can hand over to the next
// without passing positions. Looser operators call tighter ones, from Test down to Operand, and
// brackets lead back up to Test or Expression. The first error ends the parse.
class Parser {
 public:
  // The filename is only viewed, so its storage must outlive the parser; the tokens are owned.
  Parser(std::string_view filename, std::vector<Token> toks) : file_(filename), toks_(std::move(toks)) {}

  // Blank lines are skipped, and statements on one line are separated by semicolons. For "a = 1; b
  // = 2;" the inner loop adds two statements, and the check after the semicolon lets the trailing
  // one end the line.
  corvane::Result<std::vector<Stmt>> File() {
    std::vector<Stmt> out;
    while (Peek() != Tok::Eof) {
      if (Peek() == Tok::Newline) {
        ++i_;
        continue;
      }
      while (true) {
        CORVANE_TRY(s, SmallStmt());
        out.push_back(std::move(s));
        if (Peek() != Tok::Semi) break;
        ++i_;
        if (Peek() == Tok::Newline || Peek() == Tok::Eof) break;
      }
      // Tokens left over after a complete statement are refused here, as in "a b" or the second
      // "=" of "a = b = 1".
      if (Peek() != Tok::Newline && Peek() != Tok::Eof) return Unexpected("newline");
    }
    return out;
  }

 private:
  using R = corvane::Result<ExprPtr>;

  // The index needs no bounds check as long as the vector ends in Eof and no method steps past
  // that token. Keep both true when adding a rule.
  Tok Peek() const { return toks_[i_].kind; }
  const Token& Cur() const { return toks_[i_]; }
  corvane::Unexpected<corvane::Error> ErrAt(Pos p, std::string_view what) const {
    return corvane::Fail(ErrorAt(file_, p, what));
  }
  corvane::Unexpected<corvane::Error> Unexpected(std::string_view want) const {
    return ErrAt(Cur().pos, std::string("got ") + TokName(Peek()) + ", want " + std::string(want));
  }
  // The cursor moves only on a match, so after a mismatch the error carries the position of the
  // offending token.
  corvane::Result<void> Expect(Tok t) {
    if (Peek() != t) return Unexpected(TokName(t));
    ++i_;
    return corvane::Ok();
  }
  ExprPtr Node(ExprKind k, Pos p) { return std::make_unique<Expr>(k, p); }

  // Sets the height of a node whose children are complete; too tall a tree is an error.
  corvane::Result<ExprPtr> Deepen(ExprPtr n) {
    // Children must have been deepened already, since only their stored heights are read and
    // nothing is recomputed below them. The four loops cover each place where a node keeps
    // subexpressions; a new kind of child needs a loop here, or its height goes uncounted.
    int d = 0;
    for (const auto& e : n->elems) d = std::max(d, DepthOf(e));
    for (const auto& c : n->clauses) d = std::max({d, DepthOf(c.target), DepthOf(c.expr)});
    for (const auto& prm : n->params) d = std::max(d, DepthOf(prm.def));
    for (const auto& a : n->args) d = std::max(d, DepthOf(a.value));
    n->depth = d + 1;
    if (n->depth > kMaxTreeDepth) return ErrAt(n->pos, "expression nested too deeply");
    return n;
  }

  // Bounds the recursion of every nesting construct.
  struct Nest {
    Parser& p;
    // The count goes up before CheckDepth looks at it and comes down in the destructor, so early
    // error returns also restore it.
    explicit Nest(Parser& p) : p(p) { ++p.depth_; }
    ~Nest() { --p.depth_; }
  };
  // Call this right after constructing a Nest, so that the level just entered is included. A depth
  // of exactly kMaxNesting still passes.
  corvane::Result<void> CheckDepth() {
    if (depth_ > kMaxNesting) return ErrAt(Cur().pos, "expression nested too deeply");
    return corvane::Ok();
  }

  // The left side is read as an ordinary expression, because only the token after it tells whether
  // it is a target. An expression statement leaves target null and fills value alone, and the
  // resolver tells the two forms apart by that.
  corvane::Result<Stmt> SmallStmt() {
    Stmt s;
    s.pos = Cur().pos;
    CORVANE_TRY(e, Expression());
    const Tok t = Peek();
    if (t == Tok::Assign || t == Tok::PlusEq || t == Tok::MinusEq || t == Tok::StarEq || t == Tok::SlashEq ||
        t == Tok::SlashSlashEq || t == Tok::PercentEq) {
      const Pos at = Cur().pos;
      ++i_;
      if (t == Tok::Assign) {
        if (auto r = CheckTarget(*e, 0); !r) return corvane::Fail(r.take_error());
      } else if (e->kind != ExprKind::Ident) {
        // Augmented assignment takes a single name only, so "x[0] += 1" and "a, b += c" both stop
        // here.
        return ErrAt(at, "cannot use augmented assignment here");
      }
      CORVANE_TRY(v, Expression());
      s.target = std::move(e), s.op = t, s.value = std::move(v);
      return s;
    }
    s.value = std::move(e);
    return s;
  }

  // Accepts names and nested tuples or lists of names, so "a, [b, c] = v" passes while "a[0] = v"
  // and "a.b = v" do not. Callers start at depth 0, and the counter bounds this recursion
  // separately from depth_.
  corvane::Result<void> CheckTarget(const Expr& e, int depth) {
    if (e.kind == ExprKind::Ident) return corvane::Ok();
    if ((e.kind == ExprKind::Tuple || e.kind == ExprKind::List) && depth < kMaxNesting) {
      for (const auto& x : e.elems) {
        if (auto r = CheckTarget(*x, depth + 1); !r) return r;
      }
      return corvane::Ok();
    }
    return ErrAt(e.pos, "cannot assign to this expression");
  }

  // Test {',' Test} [','], a tuple when there is a comma.
  R Expression() {
    // Taken before the first element, so a tuple is positioned at its start and not at its first
    // comma.
    const Pos p = Cur().pos;
    CORVANE_TRY(first, Test());
    if (Peek() != Tok::Comma) return first;
    auto t = Node(ExprKind::Tuple, p);
    t->elems.push_back(std::move(first));
    while (Peek() == Tok::Comma) {
      ++i_;
      // A comma with no expression after it ends the tuple, which is how "1," becomes a tuple of
      // one element.
      if (!StartsExpr()) break;
      CORVANE_TRY(x, Test());
      t->elems.push_back(std::move(x));
    }
    return Deepen(std::move(t));
  }

  // Has to name every token that Test can begin with. If a new kind of operand were left out,
  // Expression would treat the comma before it as a trailing one and stop early.
  bool StartsExpr() const {
    switch (Peek()) {
      case Tok::Ident:
      case Tok::Int:
      case Tok::Float:
      case Tok::String:
      case Tok::LParen:
      case Tok::LBrack:
      case Tok::LBrace:
      case Tok::Plus:
      case Tok::Minus:
      case Tok::Tilde:
      case Tok::Not:
      case Tok::Lambda:
      case Tok::None:
      case Tok::True:
      case Tok::False: return true;
      default: return false;
    }
  }

  // Reads a lambda or "x if cond else other". The final branch calls Test again, so "a if b else c
  // if d else e" groups as "a if b else (c if d else e)".
  R Test() {
    Nest n(*this);
    if (auto r = CheckDepth(); !r) return corvane::Fail(r.take_error());
    if (Peek() == Tok::Lambda) return Lambda();
    const Pos p = Cur().pos;
    CORVANE_TRY(x, Or());
    if (Peek() != Tok::If) return x;
    ++i_;
    // The condition is read with Or, so a conditional or a lambda used there must be in
    // parentheses.
    CORVANE_TRY(cond, Or());
    if (Peek() != Tok::Else) return Unexpected("else");
    ++i_;
    CORVANE_TRY(other, Test());
    auto c = Node(ExprKind::Cond, p);
    // The children are stored in order of evaluation, not of the source: "a if b else c" gives {b,
    // a, c}.
    c->elems.push_back(std::move(cond));
    c->elems.push_back(std::move(x));
    c->elems.push_back(std::move(other));
    return Deepen(std::move(c));
  }

  // Entered on the lambda keyword. Parameters go to params and the body becomes elems[0], where
  // the resolver looks for it. A comma before the colon is allowed.
  R Lambda() {
    auto l = Node(ExprKind::Lambda, Cur().pos);
    ++i_;
    bool seen_star = false, seen_default = false;
    while (Peek() != Tok::Colon) {
      Param prm;
      prm.pos = Cur().pos;
      if (Peek() == Tok::Star || Peek() == Tok::StarStar) {
        prm.kind = Peek() == Tok::Star ? ParamKind::Star : ParamKind::StarStar;
        ++i_;
      }
      if (Peek() != Tok::Ident) return Unexpected("parameter name");
      prm.name = Cur().text;
      ++i_;
      if (prm.kind == ParamKind::Plain) {
        // seen_star is set by both "*args" and "**kwargs", so a plain parameter after either is
        // refused here.
        if (seen_star) return ErrAt(prm.pos, "parameters after *args are not supported");
        if (Peek() == Tok::Assign) {
          ++i_;
          CORVANE_TRY(d, Test());
          prm.def = std::move(d);
          seen_default = true;
        } else if (seen_default) {
          return ErrAt(prm.pos, "required parameter may not follow optional");
        }
      } else {
        // Nothing may follow "**kwargs", while "*args, **kwargs" passes both this check and the
        // next.
        if (!l->params.empty() && l->params.back().kind == ParamKind::StarStar) {
          return ErrAt(prm.pos, "parameter after **kwargs");
        }
        if (prm.kind == ParamKind::Star && seen_star) return ErrAt(prm.pos, "multiple * parameters");
        seen_star = true;
      }
      // The resolver gives equal names one slot, so without this check two parameters would share
      // storage.
      for (const auto& other : l->params) {
        if (other.name == prm.name) return ErrAt(prm.pos, "duplicate parameter: " + prm.name);
      }
      l->params.push_back(std::move(prm));
      if (Peek() == Tok::Comma) {
        ++i_;
      } else if (Peek() != Tok::Colon) {
        return Unexpected(":");
      }
    }
    ++i_;
    CORVANE_TRY(body, Test());
    l->elems.push_back(std::move(body));
    return Deepen(std::move(l));
  }

  // Builds a left-leaning tree: "a or b or c" becomes Or(Or(a, b), c), with x holding the tree so
  // far.
  R Or() {
    CORVANE_TRY(x, And());
    while (Peek() == Tok::Or) {
      auto n = Node(ExprKind::Or, Cur().pos);
      ++i_;
      CORVANE_TRY(y, And());
      n->elems.push_back(std::move(x));
      n->elems.push_back(std::move(y));
      // The loop makes the tree taller without recursing, so depth_ never sees it. Deepening at
      // each operator stops a long chain as soon as it passes kMaxTreeDepth. And, BinaryLevel and
      // Primary do the same.
      CORVANE_TRY(deep, Deepen(std::move(n)));
      x = std::move(deep);
    }
    return x;
  }

  R And() {
    CORVANE_TRY(x, Not());
    while (Peek() == Tok::And) {
      auto n = Node(ExprKind::And, Cur().pos);
      ++i_;
      CORVANE_TRY(y, Not());
      n->elems.push_back(std::move(x));
      n->elems.push_back(std::move(y));
      CORVANE_TRY(deep, Deepen(std::move(n)));
      x = std::move(deep);
    }
    return x;
  }

  // Binds looser than comparison, so "not a == b" is "not (a == b)".
  R Not() {
    if (Peek() != Tok::Not) return Comparison();
    // "not not x" recurses here without going through Test, so this method has to count its own
    // levels.
    Nest n(*this);
    if (auto r = CheckDepth(); !r) return corvane::Fail(r.take_error());
    auto u = Node(ExprKind::Unary, Cur().pos);
    u->op = Tok::Not;
    ++i_;
    CORVANE_TRY(x, Not());
    u->elems.push_back(std::move(x));
    return Deepen(std::move(u));
  }

  // The comparison operator at the cursor (consumed), or Eof when there is none.
  Tok TakeComparison() {
    switch (Peek()) {
      case Tok::Eq:
      case Tok::Ne:
      case Tok::Lt:
      case Tok::Gt:
      case Tok::Le:
      case Tok::Ge:
      case Tok::In: {
        const Tok t = Peek();
        ++i_;
        return t;
      }
      case Tok::Not:
        // Looking one token ahead stays in bounds, because a "not" is followed at least by Eof.
        // When "in" does not follow, the cursor stays on "not" and the caller sees no operator.
        if (toks_[i_ + 1].kind == Tok::In) {
          i_ += 2;
          return Tok::NotIn;
        }
        return Tok::Eof;
      default: return Tok::Eof;
    }
  }

  // Takes at most one comparison. In "a < b < c" the second operator is consumed only to detect
  // it, and the error points at it through q.
  R Comparison() {
    CORVANE_TRY(x, BinaryLevel(0));
    const Pos p = Cur().pos;
    const Tok op = TakeComparison();
    if (op == Tok::Eof) return x;
    CORVANE_TRY(y, BinaryLevel(0));
    auto n = Node(ExprKind::Binary, p);
    n->op = op;
    n->elems.push_back(std::move(x));
    n->elems.push_back(std::move(y));
    const Pos q = Cur().pos;
    if (TakeComparison() != Tok::Eof) {
      return ErrAt(q, std::string("operator ") + TokName(toks_[i_ - 1].kind) + " is not associative");
    }
    return Deepen(std::move(n));
  }

  // Levels from loosest to tightest: | ^ & << >> + - * / // %
  static bool AtLevel(int level, Tok t) {
    switch (level) {
      case 0: return t == Tok::Pipe;
      case 1: return t == Tok::Caret;
      case 2: return t == Tok::Amp;
      case 3: return t == Tok::LtLt || t == Tok::GtGt;
      case 4: return t == Tok::Plus || t == Tok::Minus;
      case 5: return t == Tok::Star || t == Tok::Slash || t == Tok::SlashSlash || t == Tok::Percent;
    }
    return false;
  }

  // Precedence climbing over levels 0 to 5, with Unary below them. In "1 + 2 * 3" level 4 reads 1
  // and the plus, then asks level 5 for its right side, which takes all of "2 * 3".
  R BinaryLevel(int level) {
    if (level > 5) return Unary();
    CORVANE_TRY(x, BinaryLevel(level + 1));
    while (AtLevel(level, Peek())) {
      auto n = Node(ExprKind::Binary, Cur().pos);
      n->op = Peek();
      ++i_;
      // Asking for level + 1 leaves an operator of the same level to the loop, so "1 - 2 - 3"
      // groups as "(1 - 2) - 3".
      CORVANE_TRY(y, BinaryLevel(level + 1));
      n->elems.push_back(std::move(x));
      n->elems.push_back(std::move(y));
      CORVANE_TRY(deep, Deepen(std::move(n)));
      x = std::move(deep);
    }
    return x;
  }

  // The sign applies to a whole primary, so "-a.b" negates "a.b". "-1" is a unary node over the
  // literal 1, not a negative literal.
  R Unary() {
    const Tok t = Peek();
    if (t != Tok::Plus && t != Tok::Minus && t != Tok::Tilde) return Primary();
    Nest n(*this);
    if (auto r = CheckDepth(); !r) return corvane::Fail(r.take_error());
    auto u = Node(ExprKind::Unary, Cur().pos);
    u->op = t;
    ++i_;
    CORVANE_TRY(x, Unary());
    u->elems.push_back(std::move(x));
    return Deepen(std::move(u));
  }

  // Reads an operand and then any run of suffixes, wrapping the tree so far each time: "f(x).y[0]"
  // becomes an index of a dot of a call.
  R Primary() {
    CORVANE_TRY(x, Operand());
    while (true) {
      const Pos p = Cur().pos;
      if (Peek() == Tok::Dot) {
        ++i_;
        if (Peek() != Tok::Ident) return Unexpected("identifier");
        auto d = Node(ExprKind::Dot, p);
        d->name = Cur().text;
        ++i_;
        d->elems.push_back(std::move(x));
        CORVANE_TRY(deep, Deepen(std::move(d)));
        x = std::move(deep);
      } else if (Peek() == Tok::LParen) {
        ++i_;
        auto c = Node(ExprKind::Call, p);
        // The callee becomes elems[0] and the arguments go to args, so the two cannot be confused.
        c->elems.push_back(std::move(x));
        if (auto r = CallArgs(*c); !r) return corvane::Fail(r.take_error());
        CORVANE_TRY(deep, Deepen(std::move(c)));
        x = std::move(deep);
      } else if (Peek() == Tok::LBrack) {
        ++i_;
        CORVANE_TRY(s, IndexOrSlice(std::move(x), p));
        CORVANE_TRY(deep, Deepen(std::move(s)));
        x = std::move(deep);
      } else {
        return x;
      }
    }
  }

  // Entered after the opening parenthesis, and consumes the closing one. A trailing comma is
  // accepted.
  corvane::Result<void> CallArgs(Expr& call) {
    bool seen_kw = false;
    while (Peek() != Tok::RParen) {
      Arg a;
      const Pos p = Cur().pos;
      if (Peek() == Tok::Star || Peek() == Tok::StarStar) {
        a.kind = Peek() == Tok::Star ? ArgKind::Star : ArgKind::StarStar;
        ++i_;
        CORVANE_TRY(v, Test());
        a.value = std::move(v);
      } else if (Peek() == Tok::Ident && toks_[i_ + 1].kind == Tok::Assign) {
        // The one-token lookahead separates the keyword argument in "f(a=1)" from the expression
        // in "f(a)".
        a.kind = ArgKind::Keyword;
        a.name = Cur().text;
        i_ += 2;
        CORVANE_TRY(v, Test());
        a.value = std::move(v);
        seen_kw = true;
      } else {
        // Only keyword arguments set seen_kw, so "f(*a, b)" is accepted and "f(a=1, b)" is not.
        if (seen_kw) return ErrAt(p, "positional argument may not follow named");
        CORVANE_TRY(v, Test());
        a.value = std::move(v);
      }
      call.args.push_back(std::move(a));
      if (Peek() == Tok::Comma) {
        ++i_;
      } else if (Peek() != Tok::RParen) {
        return Unexpected(")");
      }
    }
    ++i_;
    return corvane::Ok();
  }

  // Takes over x and returns the node without deepening it; Primary does that. The parts are
  // start, stop and step: "a[1:2]" fills the first two, and "a[::2]" only the last.
  R IndexOrSlice(ExprPtr x, Pos p) {
    ExprPtr parts[3];
    int colons = 0;
    if (Peek() != Tok::Colon) {
      // Expression rather than Test, so that "a[1, 2]" indexes with a tuple.
      CORVANE_TRY(e, Expression());
      parts[0] = std::move(e);
    }
    // Reads two colons at most; a third is left for Expect to refuse.
    while (Peek() == Tok::Colon && colons < 2) {
      ++colons, ++i_;
      if (Peek() != Tok::Colon && Peek() != Tok::RBrack) {
        CORVANE_TRY(e, Test());
        parts[colons] = std::move(e);
      }
    }
    if (auto r = Expect(Tok::RBrack); !r) return corvane::Fail(r.take_error());
    if (colons == 0) {
      if (!parts[0]) return ErrAt(p, "empty index");
      auto n = Node(ExprKind::Index, p);
      n->elems.push_back(std::move(x));
      n->elems.push_back(std::move(parts[0]));
      return n;
    }
    // A slice has four children, the operand and three parts, so users can go by position but must
    // allow for null parts.
    auto n = Node(ExprKind::Slice, p);
    n->elems.push_back(std::move(x));
    for (auto& part : parts) n->elems.push_back(std::move(part));  // absent parts stay null
    return n;
  }

  R Operand() {
    Nest n(*this);
    if (auto r = CheckDepth(); !r) return corvane::Fail(r.take_error());
    // The reference stays valid after the cursor moves, because toks_ is not changed during the
    // parse.
    const Token& t = Cur();
    const Pos p = t.pos;
    switch (t.kind) {
      case Tok::Ident: {
        auto id = Node(ExprKind::Ident, p);
        id->name = t.text;
        ++i_;
        return id;
      }
      case Tok::Int:
      case Tok::Float:
      case Tok::String:
      case Tok::None:
      case Tok::True:
      case Tok::False: {
        auto lit = Node(ExprKind::Literal, p);
        lit->literal = t.kind == Tok::Int      ? Int(t.ival)
                       : t.kind == Tok::Float  ? Float(t.fval)
                       : t.kind == Tok::String ? String(t.text)
                       : t.kind == Tok::None   ? None()
                                               : Bool(t.kind == Tok::True);
        ++i_;
        if (t.kind == Tok::String && Peek() == Tok::String) {
          return ErrAt(Cur().pos, "adjacent strings are not concatenated; use +");
        }
        return lit;
      }
      case Tok::LParen: {
        ++i_;
        if (Peek() == Tok::RParen) {
          ++i_;
          return Node(ExprKind::Tuple, p);
        }
        CORVANE_TRY(e, Expression());
        if (auto r = Expect(Tok::RParen); !r) return corvane::Fail(r.take_error());
        // Parentheses leave no node of their own: "(a)" is the bare name, so it can also be an
        // assignment target. Only a comma or an empty pair makes a tuple.
        return e;
      }
      case Tok::LBrack: return ListOrComp();
      case Tok::LBrace: return DictOrComp();
      default: return Unexpected("expression");
    }
  }

  // The first element decides the form: a "for" after it means a comprehension, and the list node
  // made above is dropped. Elements are read with Test so that commas separate them instead of
  // forming a tuple.
  R ListOrComp() {
    const Pos p = Cur().pos;
    ++i_;
    auto l = Node(ExprKind::List, p);
    if (Peek() == Tok::RBrack) {
      ++i_;
      return l;
    }
    CORVANE_TRY(first, Test());
    if (Peek() == Tok::For) {
      auto c = Node(ExprKind::ListComp, p);
      c->elems.push_back(std::move(first));
      // Called only when the cursor is on "for", so clauses[0] of a comprehension is a for clause.
      // The resolver depends on that.
      if (auto r = Clauses(*c, Tok::RBrack); !r) return corvane::Fail(r.take_error());
      return Deepen(std::move(c));
    }
    l->elems.push_back(std::move(first));
    while (Peek() == Tok::Comma) {
      ++i_;
      if (Peek() == Tok::RBrack) break;
      CORVANE_TRY(x, Test());
      l->elems.push_back(std::move(x));
    }
    if (auto r = Expect(Tok::RBrack); !r) return corvane::Fail(r.take_error());
    return Deepen(std::move(l));
  }

  // Keys and values alternate in elems: "{1: 2, 3: 4}" gives {1, 2, 3, 4}. A comprehension has
  // exactly one key and one value there.
  R DictOrComp() {
    const Pos p = Cur().pos;
    ++i_;
    auto d = Node(ExprKind::Dict, p);
    if (Peek() == Tok::RBrace) {
      ++i_;
      return d;
    }
    CORVANE_TRY(k, Test());
    if (auto r = Expect(Tok::Colon); !r) return corvane::Fail(r.take_error());
    CORVANE_TRY(v, Test());
    if (Peek() == Tok::For) {
      auto c = Node(ExprKind::DictComp, p);
      c->elems.push_back(std::move(k));
      c->elems.push_back(std::move(v));
      if (auto r = Clauses(*c, Tok::RBrace); !r) return corvane::Fail(r.take_error());
      return Deepen(std::move(c));
    }
    d->elems.push_back(std::move(k));
    d->elems.push_back(std::move(v));
    while (Peek() == Tok::Comma) {
      ++i_;
      if (Peek() == Tok::RBrace) break;
      CORVANE_TRY(k2, Test());
      if (auto r = Expect(Tok::Colon); !r) return corvane::Fail(r.take_error());
      CORVANE_TRY(v2, Test());
      d->elems.push_back(std::move(k2));
      d->elems.push_back(std::move(v2));
    }
    if (auto r = Expect(Tok::RBrace); !r) return corvane::Fail(r.take_error());
    return Deepen(std::move(d));
  }

  // Loop variables: a name, or names (possibly bracketed) separated by commas.
  R LoopVars() {
    const Pos p = Cur().pos;
    // Read with Primary, because a looser rule would take the "in" of "for x in y" as a comparison
    // operator.
    CORVANE_TRY(first, Primary());
    if (Peek() != Tok::Comma) return first;
    auto t = Node(ExprKind::Tuple, p);
    t->elems.push_back(std::move(first));
    while (Peek() == Tok::Comma) {
      ++i_;
      if (Peek() == Tok::In) break;
      CORVANE_TRY(x, Primary());
      t->elems.push_back(std::move(x));
    }
    return Deepen(std::move(t));
  }

  // Reads clauses in source order and consumes the closing bracket.
  corvane::Result<void> Clauses(Expr& comp, Tok close) {
    while (Peek() == Tok::For || Peek() == Tok::If) {
      Clause c;
      if (Peek() == Tok::For) {
        ++i_;
        CORVANE_TRY(target, LoopVars());
        if (auto r = CheckTarget(*target, 0); !r) return r;
        if (auto r = Expect(Tok::In); !r) return r;
        // Or rather than Test, so the "if" in "[x for x in a if x]" begins a filter clause instead
        // of a conditional expression.
        CORVANE_TRY(iter, Or());
        c.target = std::move(target), c.expr = std::move(iter);
      } else {
        ++i_;
        c.is_for = false;
        CORVANE_TRY(cond, Or());
        c.expr = std::move(cond);
      }
      comp.clauses.push_back(std::move(c));
    }
    return Expect(close);
  }

  std::string_view file_;
  std::vector<Token> toks_;
  size_t i_ = 0;
  // Number of live Nest guards; it is back at zero between statements.
  int depth_ = 0;
};

}  // namespace

// The whole source is scanned first, so a bad token near the end is reported before a syntax error
// near the start. The result keeps its own copy of the filename, while the parser only views the
// caller's.
corvane::Result<std::shared_ptr<FileSyntax>> Parse(std::string_view filename, std::string_view source) {
  CORVANE_TRY(toks, Scan(filename, source));
  Parser p(filename, std::move(toks));
  CORVANE_TRY(stmts, p.File());
  auto f = std::make_shared<FileSyntax>();
  f->filename = std::string(filename);
  f->stmts = std::move(stmts);
  return f;
}

}  // namespace ondrix::common::starlark
