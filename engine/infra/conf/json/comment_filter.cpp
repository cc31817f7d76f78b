/*
 * Strips comments in a single pass with a state machine that looks at one byte at a time and never
 * goes back. A byte whose meaning depends on its successor, a slash or a backslash, is not written
 * when read; the state remembers it and the next step writes both or drops them. Strings are
 * tracked just far enough to know that comment markers inside them are text.
 */
#include "engine/infra/conf/json/comment_filter.h"

#include <cstdint>

namespace ondrix::infra::conf::json {
namespace {

// Escape, the two quoted escapes and Slash each stand for one byte read but not yet written. The
// comment states hold nothing back.
enum class State : uint8_t {
  Content,
  Escape,
  DoubleQuoted,
  DoubleQuotedEscape,
  SingleQuoted,
  SingleQuotedEscape,
  LineComment,
  Slash,
  BlockComment,
  BlockCommentStar,
};

// One byte inside a string quoted by `quote`: the closing quote ends it, a backslash is held
// back with the byte after it.
State Quoted(char c, char quote, State escape, std::string& out) {
  // Nothing is written yet; the escape state writes the backslash and its partner together. That
  // is why \" does not end a string.
  if (c == '\\') return escape;
  out.push_back(c);
  if (c == quote) return State::Content;
  return quote == '"' ? State::DoubleQuoted : State::SingleQuoted;
}

}  // namespace

std::string FilterComments(std::string_view document) {
  std::string out;
  // Enough for any input, since the output is never longer than the document.
  out.reserve(document.size());
  State state = State::Content;
  for (char c : document) {
    switch (state) {
      case State::Content:
        switch (c) {
          case '"':
            out.push_back(c);
            state = State::DoubleQuoted;
            break;
          case '\'':
            out.push_back(c);
            state = State::SingleQuoted;
            break;
          case '#': state = State::LineComment; break;
          case '/': state = State::Slash; break;
          case '\\': state = State::Escape; break;
          default: out.push_back(c); break;
        }
        break;
      case State::Escape:
        out.push_back('\\');
        out.push_back(c);
        state = State::Content;
        break;
      case State::DoubleQuoted: state = Quoted(c, '"', State::DoubleQuotedEscape, out); break;
      case State::DoubleQuotedEscape:
        out.push_back('\\');
        out.push_back(c);
        state = State::DoubleQuoted;
        break;
      case State::SingleQuoted: state = Quoted(c, '\'', State::SingleQuotedEscape, out); break;
      case State::SingleQuotedEscape:
        out.push_back('\\');
        out.push_back(c);
        state = State::SingleQuoted;
        break;
      case State::LineComment:
        // The newline ends the comment and is kept. A carriage return before it is dropped with
        // the comment.
        if (c == '\n') {
          out.push_back(c);
          state = State::Content;
        }
        break;
      case State::Slash:
        if (c == '*') {
          state = State::BlockComment;
        } else if (c == '/') {
          state = State::LineComment;
        } else {
          // Not a comment after all: the held slash is written with this byte, which is not
          // examined further. In /"#" the first quote therefore opens no string, and the # starts
          // a comment.
          out.push_back('/');
          out.push_back(c);
          state = State::Content;
        }
        break;
      case State::BlockComment:
        if (c == '\n') {
          out.push_back(c);
        } else if (c == '*') {
          state = State::BlockCommentStar;
        }
        break;
      case State::BlockCommentStar:
        if (c == '/') {
          state = State::Content;
        } else if (c == '*') {
          // still a star that may close the comment
        } else if (c == '\n') {
          out.push_back(c);
        } else {
          state = State::BlockComment;
        }
        break;
    }
  }
  // A dangling "/" or "\" at the very end has no byte to be paired with and is dropped.
  return out;
}

}  // namespace ondrix::infra::conf::json
