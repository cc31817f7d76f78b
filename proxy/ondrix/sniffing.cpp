/*
 * Turns the comma-separated option text into a configuration, which is then copied into the
 * session Content that a flow's context carries.
 */
#include "proxy/ondrix/sniffing.h"

#include "engine/common/session/session.h"

namespace corvane::proxy::ondrix {

namespace session = ::ondrix::common::session;

SniffingConfig ParseSniffingType(std::string_view text) {
  SniffingConfig config;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    // The last piece has no comma and runs to the end: "http,tls" gives start 0, 5, then 9, past
    // size 8, which ends the loop.
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    if (piece == "http" || piece == "tls") config.DestinationOverride.emplace_back(piece);
    start = end + 1;
  }
  config.Enabled = !config.DestinationOverride.empty();
  return config;
}

::ondrix::ctx::Context ContextWithSniffingConfig(const ::ondrix::ctx::Context& c, const SniffingConfig& config) {
  auto content = session::ContentFromContext(c);
  ::ondrix::ctx::Context out = c;
  if (!content) {
    content = std::make_shared<session::Content>();
    out = session::ContextWithContent(c, content);
  }
  // An existing Content is changed in place, so other contexts sharing it see the new request too.
  content->SniffingRequest.Enabled = config.Enabled;
  content->SniffingRequest.OverrideDestinationForProtocol = config.DestinationOverride;
  return out;
}

}  // namespace corvane::proxy::ondrix
