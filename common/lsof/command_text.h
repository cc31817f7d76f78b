// The argument lists given to `lsof` and `ps` and the reading of their output. Pure functions:
// no process is started here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/lsof/lsof.h"
#include "common/result/result.h"

namespace corvane::lsof {

// The longest command name the system keeps for a process (Linux: TASK_COMM_LEN - 1). `lsof`
// refuses a "-c" name longer than this, and a process's name can only begin with that many
// characters of ours anyway.
#ifdef __APPLE__
inline constexpr std::size_t kCommandNameMax = 16;
#else
inline constexpr std::size_t kCommandNameMax = 15;
#endif

// "-itcp@ADDR:PORT" (IPv6 addresses in brackets), "-iudp:PORT", or "" for any other network.
std::string LsofSelector(std::string_view network, std::string_view address, std::uint16_t port);

// Arguments after the program name: ["-c", "^NAME",] "-n", "-P", "-Fc", selector.
std::vector<std::string> LsofArguments(std::string_view executable_name, std::string_view network,
                                       std::string_view address, std::uint16_t port);

// Arguments after the program name: "-p", PID, "-o", "ppid=", "-o", "comm=".
std::vector<std::string> PsArguments(int pid);

// The number of the first "p" line: "not found" without one, "not a number" when it is no
// decimal number.
Result<int> ParsePidField(std::string_view lsof_output);

// The unquoted text of the first "c" line: "not found" without one; "failed to unquote process
// name %v: %v" when it cannot be decoded.
Result<std::string> ParseCommandField(std::string_view lsof_output);

// "  PPID COMMAND" as `ps -o ppid= -o comm=` prints it: "not found" with fewer than two blank-
// separated parts, "not a number" when the first is no decimal number. The command is reduced to
// the text after its last "/".
Result<PpidAndCommand> ParsePsOutput(std::string_view ps_output);

// A decimal process number (digits only, fits an int).
Result<int> ParseDecimalPid(std::string_view text);

}  // namespace corvane::lsof
