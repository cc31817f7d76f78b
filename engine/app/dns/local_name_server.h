// The system resolver as a name server of the DNS client ("localhost").
#pragma once

#include "engine/app/dns/name_server.h"
#include "engine/features/dns/localdns/client.h"

namespace ondrix::app::dns {

class LocalNameServer final : public NameServer {
 public:
  const std::string& Name() const override { return name_; }
  // Both families, or the one wanted; neither: "neither IPv4 nor IPv6 is enabled".
  boost::asio::awaitable<corvane::Result<IPList>> QueryIP(ctx::Context c, std::string domain, bool v4,
                                                          bool v6) override;

 private:
  std::string name_ = "localhost";
  features::dns::localdns::Client client_;
};

}  // namespace ondrix::app::dns
