// The "socks" outbound: carries each flow through a SOCKS 5 server (RFC 1928), as username and
// password (RFC 1929) when the server's user has an account.
//
// TCP flows ask for CONNECT and then copy both directions over the server connection. UDP flows
// ask for UDP ASSOCIATE on a TCP connection that stays open for the association, and exchange
// relay datagrams with the relay the server names; only datagrams from that relay are taken, and
// ones that do not decode are dropped without ending the flow. Servers are used in turn. All of
// it runs on the flow's engine executor and never blocks it.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/udp.hpp>

#include "engine/common/protocol/server_picker.h"
#include "engine/common/protocol/user.h"
#include "engine/features/policy/policy.h"
#include "engine/proxy/proxy.h"
#include "engine/proxy/socks/config.pb.h"
#include "engine/proxy/socks/protocol.h"

namespace ondrix::proxy::socks {

using ClientConfig = ::ondrix::core::proxy::socks::ClientConfig;

// RFC 1929 credentials.
class Account final : public common::protocol::Account {
 public:
  Account(std::string username, std::string password)
      : username_(std::move(username)), password_(std::move(password)) {}
  const std::string& Username() const { return username_; }
  const std::string& Password() const { return password_; }
  bool Equals(const common::protocol::Account& other) const override;

 private:
  std::string username_;
  std::string password_;
};

// The relay of an association: where datagrams go, and the only sender whose datagrams count.
struct Relay {
  boost::asio::ip::udp::endpoint endpoint;
};

class Client final : public proxy::Outbound {
 public:
  // "0 target server" for an empty list; "failed to get server spec" wrapping a server's error.
  static corvane::Result<std::shared_ptr<Client>> New(const ClientConfig& config);
  void Init(std::shared_ptr<features::policy::Manager> policy) { policy_ = std::move(policy); }

  boost::asio::awaitable<corvane::Result<void>> Process(ctx::Context c, features::routing::Link link,
                                                        transport::internet::Dialer& dialer) override;

  // Relay datagrams dropped so far (foreign sender, malformed, fragmented, domain sender, too
  // large): a bad relay or a stranger cannot end a flow, so this is where they show.
  uint64_t DroppedDatagrams() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  explicit Client(std::shared_ptr<common::protocol::ServerList> list) : picker_(std::move(list)) {}

  common::protocol::RoundRobinServerPicker picker_;
  std::shared_ptr<features::policy::Manager> policy_;
  std::atomic<uint64_t> dropped_{0};
  friend class UDPReader;
  friend class UDPWriter;
};

// The handshake over a server connection: greeting, optional sub-negotiation, request, reply.
// For UDP ASSOCIATE (`command` kCmdUDPAssociate) `target` is the address the client will send
// its datagrams from (all zeros when unknown), and the result is the bound address and port the
// server announced; for CONNECT it is the bound address too, which callers ignore.
boost::asio::awaitable<corvane::Result<AddressPort>> ClientHandshake(transport::internet::Connection& conn,
                                                                     uint8_t command,
                                                                     const common::net::Address& target,
                                                                     common::net::Port port, const Account* account);

}  // namespace ondrix::proxy::socks
