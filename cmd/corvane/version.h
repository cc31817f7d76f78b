// The build's version line: the project version and, when the tree is a git checkout, its
// `git describe --always --dirty`. Generated at build time (version.cmake), so it names the
// commit that was built, not the one that was configured.
#pragma once

#include <string_view>

namespace corvane::cmd {

std::string_view version();

}  // namespace corvane::cmd
