// The start-up steps of the entry point that are more than a line: the core options and the
// mapping of the `loglevel` text. main.cpp runs them in order; keeping them here lets tests run
// them without starting the daemon.
#pragma once

#include <string_view>

#include "common/log/log.h"
#include "common/result/result.h"

namespace corvane::cmd {

// Registers the core options into commandLine() and points their `args` members at the cells.
void registerCoreFlags();

// "debug", "info", "warn", "error" or "none" in any letter case; anything else fails with
// "unsupport logging level".
Result<log::LogLevel> parseLogLevel(std::string_view name);

}  // namespace corvane::cmd
