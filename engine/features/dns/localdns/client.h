// The built-in DNS client: the system resolver, asked asynchronously.
//
// Never blocks an engine thread: lookups run through asio's resolver on the caller's executor.
#pragma once

#include "engine/features/dns/client.h"

namespace ondrix::features::dns::localdns {

class Client final : public dns::Client, public IPv4Lookup, public IPv6Lookup {
 public:
  // Every address of the system's answer, IPv4-mapped ones as IPv4; "empty response" when there
  // are none.
  boost::asio::awaitable<corvane::Result<IPList>> LookupIP(std::string domain) override;
  boost::asio::awaitable<corvane::Result<IPList>> LookupIPv4(std::string domain) override;
  boost::asio::awaitable<corvane::Result<IPList>> LookupIPv6(std::string domain) override;
  corvane::Result<void> Start() override { return corvane::Ok(); }
  corvane::Result<void> Close() override { return corvane::Ok(); }
};

}  // namespace ondrix::features::dns::localdns
