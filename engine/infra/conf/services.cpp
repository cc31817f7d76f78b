// The "api" and "reverse" sections: settings of services this system does not run, parsed and
// kept so that the engine's start can name them.
#include "engine/app/commander/config.pb.h"
#include "engine/app/reverse/config.pb.h"
#include "engine/infra/conf/builders.h"

namespace ondrix::infra::conf {

using common::serial::ToTypedMessage;
using common::serial::TypedMessage;

// Requires a tag, then adds one empty settings message per recognised service name. Order follows
// the document, and a name listed twice is added twice.
Result<TypedMessage> BuildAPI(const Object& api) {
  namespace commander = ::ondrix::core::app::commander;
  commander::Config c;
  CORVANE_TRY(tag, api.String("tag"));
  if (!tag || tag->empty()) return corvane::Fail(newError("Api tag can't be empty."));
  c.set_tag(*tag);
  CORVANE_TRY(services, StringListOf(api, "services"));
  for (const auto& s : services) {
    // Names the interface does not offer add nothing.
    if (s == "HandlerService") *c.add_service() = ToTypedMessage(commander::HandlerServiceConfig());
    if (s == "LoggerService") *c.add_service() = ToTypedMessage(commander::LoggerServiceConfig());
    if (s == "StatsService") *c.add_service() = ToTypedMessage(commander::StatsServiceConfig());
  }
  // The wrapped message carries its type name, by which CheckSupported recognises and refuses this
  // section.
  return ToTypedMessage(c);
}

// Converts bridges and portals, two lists of the same shape that differ only in where their items
// are stored.
Result<TypedMessage> BuildReverse(const Object& reverse) {
  namespace rev = ::ondrix::core::app::reverse;
  rev::Config c;
  // Takes the list's key and a callback that appends an empty item to c and returns it for
  // filling.
  auto each = [&](std::string_view key, auto add) -> Result<void> {
    CORVANE_TRY(items, reverse.Array(key));
    for (const Value* raw : items) {
      CORVANE_TRY(o, Object::From(*raw, key));
      CORVANE_TRY(tag, o.String("tag"));
      CORVANE_TRY(domain, o.String("domain"));
      // The item is appended only after both fields were read without error; a missing tag or
      // domain becomes an empty string.
      auto* item = add();
      item->set_tag(tag.value_or(""));
      item->set_domain(domain.value_or(""));
    }
    return corvane::Ok();
  };
  if (auto r = each("bridges", [&] { return c.add_bridge_config(); }); !r) return corvane::Fail(r.take_error());
  if (auto r = each("portals", [&] { return c.add_portal_config(); }); !r) return corvane::Fail(r.take_error());
  return ToTypedMessage(c);
}

}  // namespace ondrix::infra::conf
