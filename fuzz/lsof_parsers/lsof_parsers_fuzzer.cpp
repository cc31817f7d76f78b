// Every reader of text that the process lookup takes from lsof, ps, /proc and netlink.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/lsof/command_text.h"
#include "common/lsof/proc_tables.h"
#include "common/lsof/sock_diag.h"
#include "common/lsof/unquote.h"

// Hands the same bytes to each parser in turn and drops the results, so an input fails only by a
// crash, a hang or a sanitizer report, not by a wrong parse.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Not NUL-terminated, and NULs may occur inside: parsers must stop at size().
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)corvane::lsof::ParsePidField(text);
  (void)corvane::lsof::ParseCommandField(text);
  (void)corvane::lsof::ParsePsOutput(text);
  (void)corvane::lsof::UnquoteBody(text);
  (void)corvane::lsof::ParseSocketTable(text);
  (void)corvane::lsof::ParseProcStat(text);
  (void)corvane::lsof::SocketInodeFromLink(text);
  (void)corvane::lsof::ParseAddressText(text);
  // Local, so no entries carry over from one input to the next.
  std::vector<corvane::lsof::SocketEntry> entries;
  (void)corvane::lsof::ParseDiagDatagram(std::span(reinterpret_cast<const std::byte*>(data), size), entries);
  return 0;
}
