// Starlark tokens from source text. Internal to the module; never reads past the text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result/result.h"
#include "engine/common/starlark/syntax.h"

namespace ondrix::common::starlark {

// All tokens of the text, ending with Eof. Newlines inside brackets are dropped; indentation at
// the start of a statement is an error (no statement here has a body).
corvane::Result<std::vector<Token>> Scan(std::string_view filename, std::string_view src);

// The token as written ("+", "not in") or its class ("identifier", "end of file").
const char* TokName(Tok t);

std::string ErrorAt(std::string_view filename, Pos pos, std::string_view what);

}  // namespace ondrix::common::starlark
