// The outbound Handler: one configured outbound, binding its sender settings (local address,
// stream settings, proxy chaining) to its protocol, and acting as that protocol's Dialer.
//
// Built once from its OutboundHandlerConfig and immutable afterwards; Dispatch runs on the
// flow's engine executor for every flow routed here. Transports, security layers and header
// disguises this build does not carry are refused when the handler is built, with the
// handler's tag in the error; multiplexing is not built: a handler that enables it says so once
// and carries its flows without it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "engine/app/proxyman/config.pb.h"
#include "engine/config.pb.h"
#include "engine/features/outbound/outbound.h"
#include "engine/proxy/proxy.h"
#include "engine/transport/internet/dialer.h"
#include "engine/transport/internet/stream_config.h"

namespace ondrix::app::proxyman::outbound {

using SenderConfig = ::ondrix::core::app::proxyman::SenderConfig;

class Handler final : public features::outbound::Handler,
                      public transport::internet::Dialer,
                      public std::enable_shared_from_this<Handler> {
 public:
  static corvane::Result<std::shared_ptr<Handler>> New(const ctx::Context& c,
                                                       const ::ondrix::core::OutboundHandlerConfig& config);
  Handler(std::string tag, std::optional<SenderConfig> sender,
          std::optional<transport::internet::MemoryStreamConfig> stream, std::shared_ptr<proxy::Outbound> proxy,
          std::weak_ptr<features::outbound::Manager> manager);

  boost::asio::awaitable<void> Dispatch(ctx::Context c, features::routing::Link link) override;
  void Launch(ctx::Context c, ctx::SerialExecutor ex, features::routing::Link link,
              std::function<void()> done) override;
  corvane::Result<void> Start() override { return corvane::Ok(); }
  corvane::Result<void> Close() override { return corvane::Ok(); }
  std::string Tag() const override { return tag_; }

  std::optional<common::net::Address> Address() const override;
  boost::asio::awaitable<corvane::Result<transport::internet::ConnectionPtr>> Dial(
      ctx::Context c, common::net::Destination dest) override;
  boost::asio::awaitable<corvane::Result<transport::internet::PacketConnPtr>> DialUDP(ctx::Context c) override;

  const std::shared_ptr<proxy::Outbound>& GetOutbound() const { return proxy_; }
  // The tag of the handler this one chains through; empty for none.
  const std::string& ProxyTag() const { return proxy_tag_; }

 private:
  const transport::internet::MemoryStreamConfig* Stream() const { return stream_ ? &*stream_ : nullptr; }
  void SetGateway(const ctx::Context& c) const;

  std::string tag_;
  std::optional<SenderConfig> sender_;
  std::optional<transport::internet::MemoryStreamConfig> stream_;
  std::optional<common::net::Address> via_;
  std::string proxy_tag_;
  std::shared_ptr<proxy::Outbound> proxy_;
  std::weak_ptr<features::outbound::Manager> manager_;
};

}  // namespace ondrix::app::proxyman::outbound
