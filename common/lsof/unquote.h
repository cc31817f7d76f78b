// Decoding of a double-quoted string literal body with backslash escapes, the form in which
// `lsof` prints command names that hold unprintable bytes or blanks ("a\x20b" for "a b").
#pragma once

#include <string>
#include <string_view>

#include "common/result/result.h"

namespace corvane::lsof {

// Decodes `body` as the text between the quotes of a literal "..." with the escapes \a \b \f \n
// \r \t \v \\ \" \xHH \NNN (octal, at most 255) \uHHHH \UHHHHHHHH (valid code points, written as
// UTF-8). A bare double quote, a line feed, a dangling backslash or any other escape fails with
// "invalid syntax". Other bytes are kept unchanged.
Result<std::string> UnquoteBody(std::string_view body);

}  // namespace corvane::lsof
