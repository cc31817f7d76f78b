/*
 * Resolves names through asio's resolver and turns the answer into a list of addresses. The three
 * public methods share one coroutine and differ only in the family filter they pass to it.
 */
#include "engine/features/dns/localdns/client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/common/errors/errors.h"

namespace ondrix::features::dns::localdns {
namespace {

namespace asio = boost::asio;
constexpr common::errors::Module newError{"features/dns/localdns"};

enum class Keep { Any, V4, V6 };

// Takes the domain by value, so the coroutine frame owns it however long the lookup is suspended.
// A resolver failure comes back as an error with the system's text and code, not as an exception.
asio::awaitable<corvane::Result<IPList>> Lookup(std::string domain, Keep keep) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(ex);
  // No address-configured filter: the caller decides which families it can use.
  auto [ec, results] = co_await resolver.async_resolve(domain, "", asio::ip::resolver_base::flags(),
                                                       asio::as_tuple(asio::use_awaitable));
  if (ec) co_return corvane::Fail(corvane::Error(ec.message(), ec.value()));
  IPList ips;
  for (const auto& entry : results) {
    common::net::Address a = common::net::IPAddress(entry.endpoint().address());
    if ((keep == Keep::V4 && !a.IsIPv4()) || (keep == Keep::V6 && !a.IsIPv6())) continue;
    ips.push_back(std::move(a));
  }
  if (ips.empty()) co_return corvane::Fail(newError("empty response"));
  co_return ips;
}

}  // namespace

asio::awaitable<corvane::Result<IPList>> Client::LookupIP(std::string domain) {
  return Lookup(std::move(domain), Keep::Any);
}
asio::awaitable<corvane::Result<IPList>> Client::LookupIPv4(std::string domain) {
  return Lookup(std::move(domain), Keep::V4);
}
asio::awaitable<corvane::Result<IPList>> Client::LookupIPv6(std::string domain) {
  return Lookup(std::move(domain), Keep::V6);
}

}  // namespace ondrix::features::dns::localdns
