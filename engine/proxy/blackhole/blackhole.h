// The discard outbound ("blackhole"): answers with nothing, or with a short "403 Forbidden"
// HTTP response, and never reads the request.
#pragma once

#include <memory>
#include <string_view>

#include "engine/proxy/blackhole/config.pb.h"
#include "engine/proxy/proxy.h"

namespace ondrix::proxy::blackhole {

using Config = ::ondrix::core::proxy::blackhole::Config;

// The 97 bytes of the HTTP response, with single line feeds.
inline constexpr std::string_view kHTTPResponse =
    "HTTP/1.1 403 Forbidden\nConnection: close\nCache-Control: max-age=3600, public\nContent-Length: 0\n\n\n";

class Response {
 public:
  virtual ~Response() = default;
  // The number of bytes written.
  virtual boost::asio::awaitable<std::int32_t> WriteTo(common::buf::Writer& w) const = 0;
};

class Handler final : public proxy::Outbound {
 public:
  // A response message other than HTTPResponse (or none) writes nothing.
  static corvane::Result<std::shared_ptr<Handler>> New(const Config& config);
  explicit Handler(std::shared_ptr<const Response> response) : response_(std::move(response)) {}

  // Writes the response; when it wrote anything, holds the flow for one second (so the client
  // reads it before the end); then interrupts the response side.
  boost::asio::awaitable<corvane::Result<void>> Process(ctx::Context c, features::routing::Link link,
                                                        transport::internet::Dialer& dialer) override;

 private:
  std::shared_ptr<const Response> response_;
};

// Registers the module's creators; called once, at start.
int RegisterAtStart();

}  // namespace ondrix::proxy::blackhole
