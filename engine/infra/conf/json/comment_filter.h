// The comment filter of the configuration document: "#" and "//" comments to the end of the
// line and "/* */" block comments are dropped, everything else is kept byte for byte.
//
// A pure function over bytes: no allocation beyond the result, no failure for any input.
// Comment markers inside single- or double-quoted strings are text. Every newline inside a
// comment is kept, so line numbers of the filtered text are those of the file. A backslash
// outside strings is held back together with the byte after it, which the filter then passes
// on unchanged whatever it is.
#pragma once

#include <string>
#include <string_view>

namespace ondrix::infra::conf::json {

std::string FilterComments(std::string_view document);

}  // namespace ondrix::infra::conf::json
