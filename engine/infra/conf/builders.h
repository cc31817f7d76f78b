// The builders of the document's sections, each from its JSON object to its configuration
// messages. Internal to the loader; every builder is pure except for asset files, which it
// reads only through the AssetReader it is given.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/app/dns/config.pb.h"
#include "engine/app/log/config.pb.h"
#include "engine/app/policy/config.pb.h"
#include "engine/app/router/config.pb.h"
#include "engine/common/serial/typed_message.h"
#include "engine/config.pb.h"
#include "engine/infra/conf/value.h"
#include "engine/transport/internet/config.pb.h"

namespace ondrix::infra::conf {

// Reads an asset file (domain and IP lists) by its name.
using AssetReader = std::function<Result<std::string>(std::string_view name)>;

namespace router = ::ondrix::core::app::router;
namespace internet = ::ondrix::core::transport::internet;

Result<::ondrix::core::app::log::Config> BuildLog(const Object& log);
Result<router::Config> BuildRouter(const Object& routing, const AssetReader& assets);
Result<::ondrix::core::app::dns::Config> BuildDNS(const Object& dns, const AssetReader& assets);
Result<::ondrix::core::app::policy::Config> BuildPolicy(const Object& policy);

// A routing domain entry ("geosite:", "ext:", "regexp:", "domain:", "full:", "keyword:" or
// plain) as its domains; the DNS section shares it.
Result<std::vector<router::Domain>> ParseDomainRule(std::string_view entry, const AssetReader& assets);
// The domains of one code of a domain-list file: "CODE@attr@attr".
Result<std::vector<router::Domain>> LoadGeositeWithAttr(std::string_view file, std::string_view code,
                                                        const AssetReader& assets);

// `transport` is the document's transport section (absent when it has none): its settings fill
// those the handler's stream settings lack.
// `fallback_port` is the port of an inbound that names none (the document's top-level port for
// the first inbound).
Result<::ondrix::core::InboundHandlerConfig> BuildInbound(const Object& inbound, const Object& transport,
                                                          std::optional<uint16_t> fallback_port = {});
Result<::ondrix::core::OutboundHandlerConfig> BuildOutbound(const Object& outbound, const Object& transport);
Result<internet::StreamConfig> BuildStream(const Object& stream, const Object& transport);

// A protocol's settings object as its typed message; "unknown config id: <protocol>" for a name
// the document does not know.
Result<common::serial::TypedMessage> BuildInboundSettings(std::string_view protocol, const Object& settings);
Result<common::serial::TypedMessage> BuildOutboundSettings(std::string_view protocol, const Object& settings);

// The whole document (its top-level object) as the engine Config.
Result<::ondrix::core::Config> BuildConfig(const Object& document, const AssetReader& assets);

Result<common::serial::TypedMessage> BuildAPI(const Object& api);
Result<common::serial::TypedMessage> BuildReverse(const Object& reverse);

}  // namespace ondrix::infra::conf
