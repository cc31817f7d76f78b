/*
 * Writes an inbound's sniffing settings into the session Content of a context, replacing the
 * enabled flag and prefix list held there.
 */
#include "engine/app/proxyman/sniffing.h"

#include "engine/common/session/session.h"

namespace ondrix::app::proxyman {

ctx::Context ContextWithSniffingConfig(const ctx::Context& c, const SniffingConfig& config) {
  namespace session = common::session;
  ctx::Context out = c;
  auto content = session::ContentFromContext(c);
  // A new context is needed only here; a Content already present is changed through its shared
  // pointer, so its other holders see the new settings.
  if (!content) {
    content = std::make_shared<session::Content>();
    out = session::ContextWithContent(c, content);
  }
  content->SniffingRequest.Enabled = config.enabled();
  content->SniffingRequest.OverrideDestinationForProtocol.assign(config.destination_override().begin(),
                                                                 config.destination_override().end());
  return out;
}

}  // namespace ondrix::app::proxyman
