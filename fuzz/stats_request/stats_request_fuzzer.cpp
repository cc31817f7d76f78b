// The statistics page's handling of outside text: the Host, Origin and request-target checks a
// client controls, and the escapes that put process names and addresses into the pages. The
// input is split at the first two NUL bytes into a Host, an Origin and a text.
//
// Checks beyond "no crash": the HTML escape leaves no markup character, the JSON string is one
// valid JSON value, and an accepted Host or Origin is plain enough to echo in a header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>

#include "common/stats/request_rules.h"
#include "common/stats/text.h"

namespace stats = corvane::stats;

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

std::string_view Next(std::string_view& in) {
  std::size_t nul = in.find('\0');
  std::string_view field = in.substr(0, nul);
  in = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
  return field;
}

bool PlainHeaderValue(std::string_view v) {
  for (unsigned char c : v) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view host = Next(in), origin = Next(in), text = in;

  if (stats::HostAllowed(host, 6001)) Require(PlainHeaderValue(host));
  if (stats::LoopbackOrigin(origin)) Require(PlainHeaderValue(origin));
  if (auto t = stats::ParseRequestTarget(text)) {
    Require(t->path.starts_with('/'));
    Require(t->path.find('?') == std::string_view::npos);
  }

  std::string html;
  stats::AppendHTMLEscaped(html, text);
  Require(html.find_first_of("<>\"'") == std::string::npos);

  std::string json;
  stats::AppendJSONString(json, text);
  Require(json.find_first_of("<>&") == std::string::npos);
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(json, ec);
  Require(!ec && v.is_string());
  return 0;
}
