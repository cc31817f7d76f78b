// The router module's engine errors.
#pragma once

#include "engine/common/errors/errors.h"

namespace ondrix::app::router {

inline constexpr common::errors::Module newError{"app/router"};

}  // namespace ondrix::app::router
