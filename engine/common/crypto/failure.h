// The one way out for a failing call into the crypto library with valid arguments (out of
// memory, a broken installation): nothing sensible can go on, so the process ends.
#pragma once

#include <string_view>

namespace ondrix::common::crypto {

[[noreturn]] void LibraryFailure(std::string_view what);

}  // namespace ondrix::common::crypto
