// The daemon's own executable base name, which process lookups leave out of their answers.
#pragma once

#include <string>
#include <string_view>

namespace corvane::lsof {

// The last path element of the executable path the process was started with; a relative path
// (a leading "./" dropped first) is taken against `working_dir`. "" for an empty path.
std::string ExecutableNameFromPath(std::string_view path, std::string_view working_dir);

}  // namespace corvane::lsof
