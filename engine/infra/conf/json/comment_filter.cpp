#include "engine/infra/conf/json/comment_filter.h"

#include <cstdint>

namespace ondrix::infra::conf::json {
namespace {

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

}  // namespace

std::string FilterComments(std::string_view document) {
  std::string out;
  out.reserve(document.size());
  State state = State::Content;
  for (char c : document) {
    switch (state) {
      case State::Content:
        switch (c) {
          case '"': out.push_back(c); state = State::DoubleQuoted; break;
          case '\'': out.push_back(c); state = State::SingleQuoted; break;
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
      case State::DoubleQuoted:
        if (c == '"') {
          out.push_back(c);
          state = State::Content;
        } else if (c == '\\') {
          state = State::DoubleQuotedEscape;
        } else {
          out.push_back(c);
        }
        break;
      case State::DoubleQuotedEscape:
        out.push_back('\\');
        out.push_back(c);
        state = State::DoubleQuoted;
        break;
      case State::SingleQuoted:
        if (c == '\'') {
          out.push_back(c);
          state = State::Content;
        } else if (c == '\\') {
          state = State::SingleQuotedEscape;
        } else {
          out.push_back(c);
        }
        break;
      case State::SingleQuotedEscape:
        out.push_back('\\');
        out.push_back(c);
        state = State::SingleQuoted;
        break;
      case State::LineComment:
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
