/*
 * Turns a failed crypto call into a panic whose message names the failing operation.
 */
#include "engine/common/crypto/failure.h"

#include <string>

#include "engine/common/errors/errors.h"

namespace ondrix::common::crypto {

void LibraryFailure(std::string_view what) {
  errors::Panic(std::string("crypto library failed: ") + std::string(what));
}

}  // namespace ondrix::common::crypto
