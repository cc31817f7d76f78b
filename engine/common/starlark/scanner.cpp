/*
 * Turns source text into a flat list of tokens and supplies the token names and the position
 * format used in error messages. Scan drives a single pass in which one cursor and one line and
 * column move together, and the first bad character, literal or reserved word ends it. A bracket
 * count is shared between punctuation and line handling, so line breaks produce tokens only
 * outside brackets. The list ends in Eof, with a Newline before it unless the source held no
 * tokens, and the parser indexes without bounds checks on the strength of that.
 */
#include "engine/common/starlark/scanner.h"

#include <charconv>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <unordered_map>

namespace ondrix::common::starlark {

const char* TokName(Tok t) {
  switch (t) {
    case Tok::Eof: return "end of file";
    case Tok::Newline: return "newline";
    case Tok::Ident: return "identifier";
    case Tok::Int: return "int literal";
    case Tok::Float: return "float literal";
    case Tok::String: return "string literal";
    case Tok::LParen: return "(";
    case Tok::RParen: return ")";
    case Tok::LBrack: return "[";
    case Tok::RBrack: return "]";
    case Tok::LBrace: return "{";
    case Tok::RBrace: return "}";
    case Tok::Comma: return ",";
    case Tok::Colon: return ":";
    case Tok::Semi: return ";";
    case Tok::Dot: return ".";
    case Tok::Assign: return "=";
    case Tok::Plus: return "+";
    case Tok::Minus: return "-";
    case Tok::Star: return "*";
    case Tok::StarStar: return "**";
    case Tok::Slash: return "/";
    case Tok::SlashSlash: return "//";
    case Tok::Percent: return "%";
    case Tok::Pipe: return "|";
    case Tok::Amp: return "&";
    case Tok::Caret: return "^";
    case Tok::Tilde: return "~";
    case Tok::LtLt: return "<<";
    case Tok::GtGt: return ">>";
    case Tok::Eq: return "==";
    case Tok::Ne: return "!=";
    case Tok::Lt: return "<";
    case Tok::Gt: return ">";
    case Tok::Le: return "<=";
    case Tok::Ge: return ">=";
    case Tok::PlusEq: return "+=";
    case Tok::MinusEq: return "-=";
    case Tok::StarEq: return "*=";
    case Tok::SlashEq: return "/=";
    case Tok::SlashSlashEq: return "//=";
    case Tok::PercentEq: return "%=";
    case Tok::And: return "and";
    case Tok::Or: return "or";
    case Tok::Not: return "not";
    case Tok::In: return "in";
    case Tok::If: return "if";
    case Tok::Else: return "else";
    case Tok::For: return "for";
    case Tok::Lambda: return "lambda";
    case Tok::None: return "None";
    case Tok::True: return "True";
    case Tok::False: return "False";
    case Tok::NotIn: return "not in";
    case Tok::Reserved: return "keyword";
  }
  return "token";
}

// Gives "file:line:col: message", for example "x.star:3:7: undefined: y".
std::string ErrorAt(std::string_view filename, Pos pos, std::string_view what) {
  return std::string(filename) + ":" + std::to_string(pos.line) + ":" + std::to_string(pos.col) + ": " +
         std::string(what);
}

namespace {

// The keys view string literals, which live as long as the program, and the table is built once on
// first use.
const std::unordered_map<std::string_view, Tok>& Keywords() {
  static const std::unordered_map<std::string_view, Tok> k = {
      {"and", Tok::And},
      {"or", Tok::Or},
      {"not", Tok::Not},
      {"in", Tok::In},
      {"if", Tok::If},
      {"else", Tok::Else},
      {"for", Tok::For},
      {"lambda", Tok::Lambda},
      {"None", Tok::None},
      {"True", Tok::True},
      {"False", Tok::False},
      // Statements and words Starlark reserves; none can appear in an expression.
      {"def", Tok::Reserved},
      {"return", Tok::Reserved},
      {"pass", Tok::Reserved},
      {"break", Tok::Reserved},
      {"continue", Tok::Reserved},
      {"load", Tok::Reserved},
      {"elif", Tok::Reserved},
      {"while", Tok::Reserved},
      {"as", Tok::Reserved},
      {"assert", Tok::Reserved},
      {"async", Tok::Reserved},
      {"await", Tok::Reserved},
      {"class", Tok::Reserved},
      {"del", Tok::Reserved},
      {"except", Tok::Reserved},
      {"finally", Tok::Reserved},
      {"from", Tok::Reserved},
      {"global", Tok::Reserved},
      {"import", Tok::Reserved},
      {"is", Tok::Reserved},
      {"nonlocal", Tok::Reserved},
      {"raise", Tok::Reserved},
      {"try", Tok::Reserved},
      {"with", Tok::Reserved},
      {"yield", Tok::Reserved},
  };
  return k;
}

// OR with 0x20 folds upper case onto lower: 'A' is 0x41 and becomes 0x61, 'a'. Bytes from 0x80 up
// are accepted as they are, so UTF-8 names pass through undecoded.
bool IsIdentStart(unsigned char c) { return c == '_' || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c >= 0x80; }
bool IsIdentChar(unsigned char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }

// The caller must already have refused surrogates and values above 0x10FFFF. For 0xE9 the two-byte
// branch writes 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

class Scanner {
 public:
  Scanner(std::string_view filename, std::string_view src) : file_(filename), src_(src) {}

  corvane::Result<std::vector<Token>> Run() {
    std::vector<Token> out;
    bool line_start = true;
    while (true) {
      // Inside brackets a new line does not begin a statement, so its indentation is free.
      if (line_start && depth_ == 0) {
        // Blank and comment-only lines carry nothing; any other line must start in column 1.
        size_t j = i_;
        while (j < src_.size() && (src_[j] == ' ' || src_[j] == '\t')) ++j;
        if (j < src_.size() && src_[j] != '\n' && src_[j] != '#' && src_[j] != '\r' && j != i_) {
          return Err("unexpected indentation");
        }
        line_start = false;
      }
      SkipSpace();
      if (i_ >= src_.size()) break;
      const char c = src_[i_];
      if (c == '\n') {
        Advance();
        if (depth_ == 0) {
          // Newline is added only after a token of another kind, so blank lines collapse and the
          // list never begins with one.
          if (!out.empty() && out.back().kind != Tok::Newline) out.push_back(NewToken(Tok::Newline));
          line_start = true;
        }
        continue;
      }
      Token t;
      t.pos = pos_;
      if (IsIdentStart(static_cast<unsigned char>(c))) {
        // A letter directly before a quote is a string prefix; anywhere else r and b begin
        // ordinary names.
        if ((c == 'r' || c == 'b') && i_ + 1 < src_.size() && (src_[i_ + 1] == '"' || src_[i_ + 1] == '\'')) {
          if (c == 'b') return Err("bytes literals are not supported");
          Advance();
          CORVANE_TRY(s, StringLit(true));
          t.kind = Tok::String, t.text = std::move(s);
        } else {
          const size_t start = i_;
          while (i_ < src_.size() && IsIdentChar(static_cast<unsigned char>(src_[i_]))) Advance();
          t.text = std::string(src_.substr(start, i_ - start));
          auto it = Keywords().find(t.text);
          t.kind = it == Keywords().end() ? Tok::Ident : it->second;
          // Reserved words stop here, so the parser never receives a Reserved token.
          if (t.kind == Tok::Reserved) return Err(t.pos, "keyword " + t.text + " is not allowed here");
        }
      } else if ((c >= '0' && c <= '9') ||
                 (c == '.' && i_ + 1 < src_.size() && src_[i_ + 1] >= '0' && src_[i_ + 1] <= '9')) {
        CORVANE_TRY(n, Number());
        t = std::move(n);
      } else if (c == '"' || c == '\'') {
        CORVANE_TRY(s, StringLit(false));
        t.kind = Tok::String, t.text = std::move(s);
      } else {
        CORVANE_TRY(k, Punct());
        t.kind = k;
      }
      out.push_back(std::move(t));
    }
    if (depth_ > 0) return Err("unexpected end of file: unclosed bracket");
    // Ends the last statement even when the source has no final line break.
    if (!out.empty() && out.back().kind != Tok::Newline) out.push_back(NewToken(Tok::Newline));
    out.push_back(NewToken(Tok::Eof));
    return out;
  }

 private:
  corvane::Unexpected<corvane::Error> Err(std::string_view what) const { return Err(pos_, what); }
  corvane::Unexpected<corvane::Error> Err(Pos p, std::string_view what) const {
    return corvane::Fail(ErrorAt(file_, p, what));
  }

  Token NewToken(Tok k) const {
    Token t;
    t.kind = k;
    t.pos = pos_;
    return t;
  }

  // Needs i_ to be inside the source. It is the only place that moves the cursor, which keeps pos_
  // in step with it. Columns count bytes, so a two-byte character advances the column by two.
  void Advance() {
    if (src_[i_] == '\n') {
      ++pos_.line, pos_.col = 1;
    } else {
      ++pos_.col;
    }
    ++i_;
  }

  void SkipSpace() {
    while (i_ < src_.size()) {
      const char c = src_[i_];
      if (c == ' ' || c == '\t' || c == '\r') {
        Advance();
      } else if (c == '\\' && i_ + 1 < src_.size() && src_[i_ + 1] == '\n') {
        // The line break is skipped without reaching Run, so no Newline is produced and the next
        // line may be indented.
        Advance(), Advance();  // line continuation
      } else if (c == '#') {
        while (i_ < src_.size() && src_[i_] != '\n') Advance();
      } else {
        break;
      }
    }
  }

  // Entered on a digit, or on a dot with a digit after it. There is no sign here; the parser
  // handles it as a unary operator.
  corvane::Result<Token> Number() {
    Token t;
    t.pos = pos_;
    const size_t start = i_;
    if (src_[i_] == '0' && i_ + 1 < src_.size() &&
        std::string_view("xXoObB").find(src_[i_ + 1]) != std::string_view::npos) {
      const char p = static_cast<char>(src_[i_ + 1] | 0x20);
      const int base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      Advance(), Advance();
      const size_t ds = i_;
      while (i_ < src_.size() && IsIdentChar(static_cast<unsigned char>(src_[i_]))) Advance();
      uint64_t v = 0;
      auto [end, ec] = std::from_chars(src_.data() + ds, src_.data() + i_, v, base);
      // The first test catches a bare "0x". The last one keeps the value within int64_t, so
      // 0x7fffffffffffffff is the largest accepted.
      if (ds == i_ || ec != std::errc() || end != src_.data() + i_ || v > static_cast<uint64_t>(INT64_MAX)) {
        return Err(t.pos, "invalid int literal");
      }
      t.kind = Tok::Int, t.ival = static_cast<int64_t>(v);
      return t;
    }
    bool is_float = false;
    while (i_ < src_.size()) {
      const char c = src_[i_];
      if (c >= '0' && c <= '9') {
        Advance();
      } else if (c == '.') {
        is_float = true, Advance();
      } else if ((c == 'e' || c == 'E')) {
        is_float = true, Advance();
        // A sign belongs to the number only directly after the exponent letter, so "1-2" still
        // gives three tokens.
        if (i_ < src_.size() && (src_[i_] == '+' || src_[i_] == '-')) Advance();
      } else {
        break;
      }
    }
    if (i_ < src_.size() && IsIdentChar(static_cast<unsigned char>(src_[i_])))
      return Err(t.pos, "invalid number literal");
    const std::string_view text = src_.substr(start, i_ - start);
    if (is_float) {
      // strtod needs a terminating null, which a view into the source does not have. The loop
      // above is loose and accepts "1.2.3"; strtod stops after "1.2" and the end check refuses it.
      const std::string copy(text);
      char* end = nullptr;
      const double d = std::strtod(copy.c_str(), &end);
      if (end != copy.c_str() + copy.size()) return Err(t.pos, "invalid float literal");
      t.kind = Tok::Float, t.fval = d;
      return t;
    }
    // Comes after the float case, so "0.5" is unaffected. A lone "0" passes and "007" does not.
    if (text.size() > 1 && text[0] == '0') return Err(t.pos, "obsolete form of octal literal; use 0o...");
    int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
    // The text holds only digits by now, so a failure means overflow.
    if (ec != std::errc() || end != text.data() + text.size()) return Err(t.pos, "int literal out of range");
    t.kind = Tok::Int, t.ival = v;
    return t;
  }

  // Entered on the opening quote, after any prefix. Returns the decoded text without quotes;
  // errors point at the opening quote, not at the place where scanning stopped.
  corvane::Result<std::string> StringLit(bool raw) {
    const Pos start = pos_;
    const char q = src_[i_];
    // An empty string "" has no third quote, so it counts as single-quoted and closes at once.
    const bool triple = i_ + 2 < src_.size() && src_[i_ + 1] == q && src_[i_ + 2] == q;
    for (int k = 0; k < (triple ? 3 : 1); ++k) Advance();
    std::string out;
    while (true) {
      if (i_ >= src_.size()) return Err(start, "unexpected end of file in string literal");
      const char c = src_[i_];
      // Within a triple-quoted literal, one or two quotes in a row are content unless a third
      // follows.
      if (c == q && (!triple || (i_ + 2 < src_.size() && src_[i_ + 1] == q && src_[i_ + 2] == q))) {
        for (int k = 0; k < (triple ? 3 : 1); ++k) Advance();
        return out;
      }
      if (c == '\n' && !triple) return Err(start, "unexpected newline in string literal");
      if (c != '\\') {
        out.push_back(c), Advance();
        continue;
      }
      if (i_ + 1 >= src_.size()) return Err(start, "unexpected end of file in string literal");
      const char e = src_[i_ + 1];
      if (raw) {
        // A raw string keeps the backslash; it only stops a quote from ending the literal.
        out.push_back('\\'), Advance();
        // Both characters are copied together, so r"\d" has two characters and an escaped quote
        // does not close the literal.
        out.push_back(e), Advance();
        continue;
      }
      // Moves past the backslash and the letter, so the numeric cases below start at their first
      // digit.
      Advance(), Advance();
      switch (e) {
        case '\n': break;
        case 'a': out.push_back('\a'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'v': out.push_back('\v'); break;
        case '\\':
        case '\'':
        case '"': out.push_back(e); break;
        case 'x':
        case 'u':
        case 'U': {
          const int n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
          if (i_ + n > src_.size()) return Err(start, "truncated escape sequence");
          uint32_t v = 0;
          // All n digits must be hexadecimal, since conversion that stops early is an error. Eight
          // digits still fit in 32 bits.
          auto [end, ec] = std::from_chars(src_.data() + i_, src_.data() + i_ + n, v, 16);
          if (ec != std::errc() || end != src_.data() + i_ + n) return Err(start, "invalid escape sequence");
          for (int k = 0; k < n; ++k) Advance();
          if (e == 'x') {
            if (v > 0x7F) return Err(start, "non-ASCII \\x escape in string literal");
            out.push_back(static_cast<char>(v));
          } else {
            if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return Err(start, "invalid Unicode code point");
            AppendUtf8(out, v);
          }
          break;
        }
        default:
          if (e >= '0' && e <= '7') {
            uint32_t v = static_cast<uint32_t>(e - '0');
            // Reads up to two more octal digits: "\101" gives 1, then 8, then 65, which is 'A'.
            for (int k = 0; k < 2 && i_ < src_.size() && src_[i_] >= '0' && src_[i_] <= '7'; ++k) {
              v = v * 8 + static_cast<uint32_t>(src_[i_] - '0'), Advance();
            }
            if (v > 0x7F) return Err(start, "non-ASCII octal escape in string literal");
            out.push_back(static_cast<char>(v));
          } else {
            return Err(start, std::string("invalid escape sequence \\") + e);
          }
      }
    }
  }

  // Tries the longest operator first, so "//=" is one token and not "//" followed by "=". Past the
  // end, peek gives a null character, which matches no operator.
  corvane::Result<Tok> Punct() {
    auto peek = [&](size_t k) { return i_ + k < src_.size() ? src_[i_ + k] : '\0'; };
    const char c = src_[i_];
    const char n = peek(1);
    const char n2 = peek(2);
    auto take = [&](int len, Tok t) {
      for (int k = 0; k < len; ++k) Advance();
      return t;
    };
    switch (c) {
      case '(': ++depth_; return take(1, Tok::LParen);
      case '[': ++depth_; return take(1, Tok::LBrack);
      case '{': ++depth_; return take(1, Tok::LBrace);
      case ')':
      case ']':
      case '}':
        // Only the number of open brackets is tracked, not their kinds. A mismatch such as "(]"
        // passes here and is refused by the parser.
        if (depth_ == 0) return Err(std::string("unexpected '") + c + "'");
        --depth_;
        return take(1, c == ')' ? Tok::RParen : c == ']' ? Tok::RBrack : Tok::RBrace);
      case ',': return take(1, Tok::Comma);
      case ':': return take(1, Tok::Colon);
      case ';': return take(1, Tok::Semi);
      case '.': return take(1, Tok::Dot);
      case '~': return take(1, Tok::Tilde);
      case '+': return n == '=' ? take(2, Tok::PlusEq) : take(1, Tok::Plus);
      case '-': return n == '=' ? take(2, Tok::MinusEq) : take(1, Tok::Minus);
      case '%': return n == '=' ? take(2, Tok::PercentEq) : take(1, Tok::Percent);
      case '|': return take(1, Tok::Pipe);
      case '&': return take(1, Tok::Amp);
      case '^': return take(1, Tok::Caret);
      case '*':
        if (n == '*') return take(2, Tok::StarStar);
        return n == '=' ? take(2, Tok::StarEq) : take(1, Tok::Star);
      case '/':
        if (n == '/') return n2 == '=' ? take(3, Tok::SlashSlashEq) : take(2, Tok::SlashSlash);
        return n == '=' ? take(2, Tok::SlashEq) : take(1, Tok::Slash);
      case '=': return n == '=' ? take(2, Tok::Eq) : take(1, Tok::Assign);
      case '!':
        if (n == '=') return take(2, Tok::Ne);
        break;
      case '<':
        if (n == '<') return take(2, Tok::LtLt);
        return n == '=' ? take(2, Tok::Le) : take(1, Tok::Lt);
      case '>':
        if (n == '>') return take(2, Tok::GtGt);
        return n == '=' ? take(2, Tok::Ge) : take(1, Tok::Gt);
      default: break;
    }
    return Err(std::string("invalid character ") + Quote(c));
  }

  // Bytes that are not printable ASCII are shown in hexadecimal, so a message does not carry
  // control characters or half of a UTF-8 sequence.
  static std::string Quote(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7F) return std::string("'") + c + "'";
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02x", u);
    return buf;
  }

  std::string_view file_;
  std::string_view src_;
  size_t i_ = 0;
  Pos pos_;
  // Open brackets so far. Punct changes it, and Run reads it to decide whether a line break
  // counts.
  int depth_ = 0;
};

}  // namespace

// Tokens hold their text in their own strings, so the source need not outlive the result.
corvane::Result<std::vector<Token>> Scan(std::string_view filename, std::string_view src) {
  return Scanner(filename, src).Run();
}

}  // namespace ondrix::common::starlark
