// Which severities of engine errors anyone keeps, so that a flow's hot path formats no message
// that would only be dropped.
//
// The owner of the installed log sink says which severities it keeps (SetLogLevel); a sink newly
// installed with SetLogSink keeps every severity until then. Both are plain atomics: a change
// races only with the messages written at that moment.
#pragma once

#include <optional>

#include "engine/common/errors/errors.h"

namespace ondrix::common::errors {

// The most verbose severity that `sink` keeps (none: it keeps nothing); ignored unless `sink` is
// the one installed.
void SetLogLevel(LogSink sink, std::optional<Severity> most_verbose);

// Whether an error of severity `s` written now would reach a sink that keeps it.
bool Logged(Severity s);

}  // namespace ondrix::common::errors
