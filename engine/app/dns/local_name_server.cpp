/*
 * Picks the resolver client's combined, IPv4-only or IPv6-only lookup from the two family flags
 * and passes its result back unchanged; with neither flag set it fails without calling the client.
 */
#include "engine/app/dns/local_name_server.h"

#include "engine/common/errors/errors.h"

namespace ondrix::app::dns {
namespace {
constexpr common::errors::Module newError{"app/dns"};
}

boost::asio::awaitable<corvane::Result<IPList>> LocalNameServer::QueryIP(ctx::Context, std::string domain, bool v4,
                                                                         bool v6) {
  if (v4 && v6) co_return co_await client_.LookupIP(std::move(domain));
  if (v4) co_return co_await client_.LookupIPv4(std::move(domain));
  if (v6) co_return co_await client_.LookupIPv6(std::move(domain));
  co_return corvane::Fail(newError("neither IPv4 nor IPv6 is enabled"));
}

}  // namespace ondrix::app::dns
