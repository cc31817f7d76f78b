// The HTTP/1 request sniffer: recognises a request by its method and finds the host it names.
//
// Pure: a function over the bytes a client sent first. Never reads outside them, never
// allocates beyond the result, keeps no state; every input gives a result or an error.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "common/result/result.h"
#include "engine/common/net/destination.h"

namespace ondrix::common::protocol::http {

enum class Version { HTTP1 = 0, HTTP2 = 1 };

struct SniffHeader {
  Version version = Version::HTTP1;
  std::string host;  // the address text of the first Host header; may be empty

  // "http1", "http2" or "unknown".
  std::string Protocol() const;
  const std::string& Domain() const { return host; }
};

// "not an HTTP method".
const corvane::Error& errNotHTTPMethod();

// The request's first Host header. The header block ends at the first line that is empty once
// its carriage return is removed, and only complete lines are read, so neither a request body
// nor a line still in flight can name the host. ErrNoClue while the bytes are too short to
// decide, or no Host header has arrived yet.
corvane::Result<SniffHeader> SniffHTTP(std::span<const std::byte> b);

// "host[:port]" as a TCP destination; a missing port is `default_port`.
corvane::Result<net::Destination> ParseHost(std::string_view raw_host, net::Port default_port);

}  // namespace ondrix::common::protocol::http
