// The parsed configuration document: a JSON tree that keeps what the document's key rules need
// and a general JSON value cannot hold: every member of an object in document order (repeated
// keys included), the literal text of numbers, and the byte offset of each value in the text.
//
// Parsing is Boost.JSON's; this module only builds the tree. Strings and keys come out as
// UTF-8, bytes that are not replaced by U+FFFD. Pure: no I/O, no global state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result/result.h"

namespace ondrix::infra::conf::json {

class Value {
 public:
  enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };
  using Member = std::pair<std::string, Value>;

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_object() const { return kind_ == Kind::Object; }
  bool is_array() const { return kind_ == Kind::Array; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_number() const { return kind_ == Kind::Number; }
  bool is_bool() const { return kind_ == Kind::Bool; }

  bool boolean() const { return bool_; }
  // The string's value, or a number's literal text.
  const std::string& text() const { return text_; }
  const std::vector<Value>& items() const { return items_; }
  const std::vector<Member>& members() const { return members_; }
  // Where the value ends (scalars) or begins (arrays and objects) in the parsed text.
  size_t offset() const { return offset_; }

  // Compact JSON text of the value, numbers as written.
  std::string Serialize() const;
  // "null", "bool", "number", "string", "array" or "object".
  std::string_view KindName() const;

 private:
  friend class TreeBuilder;
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  size_t offset_ = 0;
  std::string text_;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

// A syntax error, with the offset at which the parser stopped.
struct SyntaxError {
  std::string message;
  size_t offset = 0;
};

// `s` with every byte that is not part of well-formed UTF-8 replaced by U+FFFD.
std::string ValidUTF8(std::string s);

// Parses the first JSON value of `text`; whatever follows it is not read.
corvane::Result<Value> Parse(std::string_view text, SyntaxError* syntax_error);

// The position of a byte offset as the configuration errors report it: line = 1 + newlines
// before the offset, char = bytes between the last of those newlines and the offset.
struct Position {
  size_t line = 1;
  size_t column = 0;
};
Position PositionOf(std::string_view text, size_t offset);

}  // namespace ondrix::infra::conf::json
