// The name servers of the DNS client: what the server list holds, and the errors of a query
// that the client's server loop tells apart.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

#include "common/result/result.h"
#include "engine/common/ctx/context.h"
#include "engine/features/dns/client.h"

namespace ondrix::app::dns {

using features::dns::IPList;

class NameServer {
 public:
  virtual ~NameServer() = default;
  // "localhost", or "udp:<address>:<port>".
  virtual const std::string& Name() const = 0;
  // The addresses of `domain` for the wanted families; ends by `c`'s deadline at the latest.
  virtual boost::asio::awaitable<corvane::Result<IPList>> QueryIP(ctx::Context c, std::string domain, bool v4,
                                                                  bool v6) = 0;
};

// "record not found": nothing cached (internal to a server; never returned by a lookup).
const corvane::Error& RecordNotFound();
// "empty response": the server answered, with no address of the wanted families.
const corvane::Error& EmptyResponse();
// The server's reply could not be used (truncated, malformed) or the query could not be sent:
// the next server is asked, as after a time-out.
corvane::Error ServerFailure(std::string text);
bool IsServerFailure(const corvane::Error& e);

}  // namespace ondrix::app::dns
