/*
 * Carries a flow through a SOCKS5 server and registers that outbound, with its account type, when
 * the program starts. Process dials a server from the configured list, negotiates with
 * ClientHandshake, then runs one task per direction under a shared idle timer until the flow ends.
 * A TCP flow copies bytes over the negotiated connection itself. A UDP flow opens its packet
 * socket before the handshake and passes datagrams through UDPWriter and UDPReader, while the
 * connection stays open to hold the association.
 */
#include "engine/proxy/socks/client.h"

#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "engine/common/buf/copy.h"
#include "engine/common/buf/multi_buffer.h"
#include "engine/common/buf/reader.h"
#include "engine/common/buf/writer.h"
#include "engine/common/errors/errors.h"
#include "engine/common/retry/retry.h"
#include "engine/common/session/session.h"
#include "engine/common/signal/activity_timer.h"
#include "engine/common/task/task.h"
#include "engine/common/type.h"
#include "engine/instance.h"

namespace ondrix::proxy::socks {
namespace {

namespace asio = boost::asio;
namespace buf = common::buf;
namespace session = common::session;
namespace internet = transport::internet;
using corvane::Result;
using features::routing::Link;

constexpr common::errors::Module newError{"proxy/socks"};

// Exactly p.size() bytes, or the error that stopped them (end of stream mid-way is unexpected).
asio::awaitable<Result<void>> ReadExactly(internet::Connection& conn, std::span<std::byte> p) {
  std::size_t got = 0;
  while (got < p.size()) {
    auto r = co_await conn.Read(p.subspan(got));
    // Bytes are counted before the error is looked at, so a read that completes p succeeds even if
    // it also reports the end of the stream.
    got += r.n;
    if (got == p.size()) break;
    if (r.err) {
      // An end before the first byte counts as unexpected too: the handshake calls this only where
      // the server still owes a reply.
      if (r.err->is(buf::ErrEOF())) co_return corvane::Fail(buf::ErrUnexpectedEOF());
      co_return corvane::Fail(std::move(*r.err));
    }
  }
  co_return corvane::Ok();
}

asio::awaitable<Result<void>> WriteAll(internet::Connection& conn, const Bytes& b) {
  co_return co_await buf::WriteAllBytes(conn, b);
}

// A writer that is not Closable is left as it is. Process calls this after a response copied
// without error, so that the application sees the end of the stream.
void CloseWriter(const Link& link) {
  if (auto* w = dynamic_cast<common::Closable*>(link.Writer.get())) (void)w->Close();
}

// Leaving a flow closes its server connection, whichever way it leaves.
class ServerConnCloser {
 public:
  // Built right after a successful dial, so conn is set. Locals declared later in Process are
  // destroyed first, so the close comes after the timer, tasks and readers are gone.
  ServerConnCloser(internet::ConnectionPtr conn, ctx::Context c) : conn_(std::move(conn)), c_(std::move(c)) {}
  ~ServerConnCloser() {
    if (auto r = conn_->Close(); !r) {
      newError("failed to closed connection").Base(r.take_error()).WriteToLog({session::ExportIDToError(c_)});
    }
  }

 private:
  internet::ConnectionPtr conn_;
  ctx::Context c_;
};

// The largest payload one datagram can carry towards the relay's family.
std::size_t MaxDatagram(const asio::ip::udp::endpoint& to) { return to.address().is_v4() ? 65507 : 65527; }

}  // namespace

bool Account::Equals(const common::protocol::Account& other) const {
  // An account of another type fails the cast and compares unequal.
  const auto* o = dynamic_cast<const Account*>(&other);
  return o != nullptr && o->username_ == username_ && o->password_ == password_;
}

Result<std::shared_ptr<Client>> Client::New(const ClientConfig& config) {
  auto list = std::make_shared<common::protocol::ServerList>();
  for (const auto& ep : config.server()) {
    auto spec = common::protocol::ServerSpecFromEndpoint(ep);
    // One bad endpoint fails the whole outbound; the valid ones are not used without it.
    if (!spec) return corvane::Fail(newError("failed to get server spec").Base(spec.take_error()));
    list->AddServer(std::move(*spec));
  }
  if (list->Size() == 0) return corvane::Fail(newError("0 target server"));
  return std::shared_ptr<Client>(new Client(std::move(list)));
}

// Speaks the client side in strict turns, each message sent after the previous reply was checked,
// and returns the bound address and port from the server's reply. It sets no time limit: the
// caller must close conn to end a stalled read. A null account offers no authentication.
asio::awaitable<Result<AddressPort>> ClientHandshake(internet::Connection& conn, uint8_t command,
                                                     const common::net::Address& target, common::net::Port port,
                                                     const Account* account) {
  Bytes out;
  WriteGreeting(out, account != nullptr);
  if (auto w = co_await WriteAll(conn, out); !w) co_return corvane::Fail(w.take_error());

  std::array<std::byte, 2> reply{};
  if (auto r = co_await ReadExactly(conn, reply); !r) co_return corvane::Fail(r.take_error());
  // The greeting depends on the same condition, so the method checked here is the one that was
  // offered.
  uint8_t offered = account ? kMethodUserPass : kMethodNoAuth;
  if (auto m = CheckMethodReply(reply, offered); !m) co_return corvane::Fail(m.take_error());

  if (account) {
    out.clear();
    if (auto u = WriteUserPass(out, account->Username(), account->Password()); !u)
      co_return corvane::Fail(u.take_error());
    if (auto w = co_await WriteAll(conn, out); !w) co_return corvane::Fail(w.take_error());
    if (auto r = co_await ReadExactly(conn, reply); !r) co_return corvane::Fail(r.take_error());
    if (auto a = CheckAuthReply(reply); !a) co_return corvane::Fail(a.take_error());
  }

  out.clear();
  if (auto q = WriteRequest(out, command, target, port); !q) co_return corvane::Fail(q.take_error());
  if (auto w = co_await WriteAll(conn, out); !w) co_return corvane::Fail(w.take_error());

  // The head, the address type and one more byte (a domain's length) tell the whole length.
  std::array<std::byte, 3 + 1 + 1 + 255 + 2> head{};
  // Five bytes can be read blindly, as the shortest usual reply, with an IPv4 address, has 10.
  // Reading more at once could wait for bytes that a shorter reply never sends.
  if (auto r = co_await ReadExactly(conn, std::span(head).first(5)); !r) co_return corvane::Fail(r.take_error());
  // A refusal is reported from the head alone, without waiting for an address.
  if (auto h = CheckReplyHead(std::span<const std::byte, 3>(head.data(), 3)); !h)
    co_return corvane::Fail(h.take_error());
  auto len = AddressPortLength(std::span(head).subspan(3, 2));
  if (!len) co_return corvane::Fail(len.take_error());
  // The length covers type, address and port. IPv4 gives 1 + 4 + 2 = 7, so total is 10 and five
  // bytes remain to be read; a 255-byte domain gives 259, so total is 262, exactly the size of
  // head.
  std::size_t total = 3 + *len;
  // Keeps the unsigned total - 5 from wrapping round.
  if (total > 5) {
    if (auto r = co_await ReadExactly(conn, std::span(head).subspan(5, total - 5)); !r) {
      co_return corvane::Fail(r.take_error());
    }
  }
  co_return ReadAddressPort(std::span(head).subspan(3, *len));
}

// Datagrams of the flow towards the relay, each naming its own destination.
class UDPWriter final : public buf::LinkWriter {
 public:
  UDPWriter(Client& client, internet::PacketConnPtr conn, Relay relay, common::net::Destination target)
      : client_(client), conn_(std::move(conn)), relay_(relay), target_(std::move(target)) {}

  // Only the packet path carries data.
  asio::awaitable<Result<void>> WriteMultiBuffer(buf::MultiBuffer mb) override {
    // Plain buffers carry no datagram destination, so they are released and reported as written,
    // which lets the flow go on.
    buf::ReleaseMulti(mb);
    co_return corvane::Ok();
  }

  asio::awaitable<Result<void>> WritePacket(buf::BufferPtr b, std::optional<buf::UDPAddr> addr) override {
    if (!b) co_return corvane::Ok();
    Bytes d;
    // The packet's own address wins over the flow's target. Dereferencing target_.address relies
    // on Process having refused a target without one.
    Result<void> h = addr ? WriteUDPHeader(d, common::net::IPAddress(addr->address()), common::net::Port(addr->port()))
                          : WriteUDPHeader(d, *target_.address, target_.port);
    if (!h) co_return corvane::Fail(h.take_error());
    auto payload = b->Bytes();
    if (d.size() + payload.size() > MaxDatagram(relay_.endpoint)) {
      // Cutting it short would hand the peer a different datagram: drop it whole.
      client_.dropped_.fetch_add(1, std::memory_order_relaxed);
      newError("dropping a datagram of ", payload.size(), " bytes: too large for the relay").AtDebug().WriteToLog();
      // Success, because an error here would end the whole request direction over one datagram.
      co_return corvane::Ok();
    }
    d.insert(d.end(), payload.begin(), payload.end());
    auto w = co_await conn_->WriteTo(d, relay_.endpoint);
    if (w.err) co_return corvane::Fail(std::move(*w.err));
    co_return corvane::Ok();
  }

 private:
  // Held by reference for the drop counter, so the client must outlive the writer; the same holds
  // for UDPReader.
  Client& client_;
  internet::PacketConnPtr conn_;
  Relay relay_;
  common::net::Destination target_;
};

// Datagrams from the relay, as payloads with the sender the relay header names.
class UDPReader final : public buf::LinkReader {
 public:
  UDPReader(Client& client, internet::PacketConnPtr conn, Relay relay)
      : client_(client), conn_(std::move(conn)), relay_(relay) {}

  asio::awaitable<buf::ReadResult> ReadMultiBuffer() override {
    // The sender's address is lost on this path; a caller that needs it must use ReadPacket.
    auto p = co_await ReadPacket();
    buf::ReadResult r;
    if (p.buffer) r.mb.push_back(std::move(p.buffer));
    r.err = std::move(p.err);
    co_return r;
  }

  asio::awaitable<buf::PacketResult> ReadPacket() override {
    // Dropped datagrams never reach the caller: the loop reads on until one is accepted or the
    // socket fails.
    for (;;) {
      auto b = buf::New();
      auto space = b->Extend(buf::kReadSize);
      auto r = co_await conn_->ReadFrom(space);
      if (r.err) co_return buf::PacketResult{nullptr, std::nullopt, std::move(r.err)};
      // Extend claimed the full read size; this cuts the buffer back to what arrived, so Accept
      // does not decode stale bytes.
      b->Resize(0, static_cast<std::int32_t>(r.n));
      if (auto why = Accept(r.addr, *b); !why.empty()) {
        client_.dropped_.fetch_add(1, std::memory_order_relaxed);
        newError("dropping a relay datagram from ", r.addr.address().to_string(), ":", r.addr.port(), ": ", why)
            .AtDebug()
            .WriteToLog();
        continue;
      }
      // Accept has just filled pending_. As it is a member shared by calls, only one ReadPacket
      // may run at a time.
      co_return std::move(pending_);
    }
  }

 private:
  // Empty when the datagram is taken (into pending_), else why it is not.
  std::string Accept(const asio::ip::udp::endpoint& from, buf::Buffer& b) {
    // Anyone can send to this socket, so the source is compared before the contents are decoded.
    // Both sides are normalised, since an IPv4 relay may appear as a v4-mapped IPv6 address.
    if (Normal(from) != Normal(relay_.endpoint)) return "not the relay";
    auto d = DecodeUDPPacket(b.Bytes());
    if (!d) return d.error().text();
    if (!d->source.address.IsIP()) return "the sender is a domain";
    auto sender = d->source.address.ToAsio();
    b.Advance(static_cast<std::int32_t>(d->header_len));
    auto owned = buf::New();
    // Advance has cut off the relay header, so just the payload is copied into the buffer that
    // pending_ owns.
    owned->Write(b.Bytes());
    pending_ = buf::PacketResult{std::move(owned), buf::UDPAddr(sender, d->source.port.Value()), std::nullopt};
    return {};
  }

  static asio::ip::udp::endpoint Normal(asio::ip::udp::endpoint e) {
    if (e.address().is_v6() && e.address().to_v6().is_v4_mapped()) {
      e.address(asio::ip::make_address_v4(asio::ip::v4_mapped, e.address().to_v6()));
    }
    return e;
  }

  Client& client_;
  internet::PacketConnPtr conn_;
  Relay relay_;
  buf::PacketResult pending_;
};

asio::awaitable<Result<void>> Client::Process(ctx::Context c, Link link, internet::Dialer& dialer) {
  auto outbound = session::OutboundFromContext(c);
  // The later dereferences of target.address, here and in UDPWriter, depend on this check.
  if (!outbound || !outbound->Target.IsValid() || !outbound->Target.address) {
    co_return corvane::Fail(newError("target not specified."));
  }
  const common::net::Destination target = outbound->Target;
  bool udp = target.network == common::net::Network::UDP;

  common::protocol::ServerSpecPtr server;
  internet::ConnectionPtr conn;
  auto dialed = co_await common::retry::ExponentialBackoff(5, std::chrono::milliseconds(100))
                    .On([&]() -> asio::awaitable<Result<void>> {
                      // Picked anew on each try, so a retry may go to another server. On success,
                      // server and conn come from the same try, which the user lookup below needs.
                      server = picker_.PickServer();
                      if (!server) co_return corvane::Fail(newError("no server available"));
                      auto d = co_await dialer.Dial(c, server->Destination());
                      if (!d) co_return corvane::Fail(d.take_error());
                      conn = std::move(*d);
                      co_return corvane::Ok();
                    });
  if (!dialed) {
    co_return corvane::Fail(newError("failed to find an available destination").Base(dialed.take_error()));
  }
  ServerConnCloser closer(conn, c);

  features::policy::Session p = policy_ ? policy_->ForLevel(0) : features::policy::SessionDefault();
  auto user = server->PickUser();
  // Points into user, which must therefore stay alive through the handshake. It stays null when
  // the server has no user, and no authentication is offered then.
  const Account* account = nullptr;
  if (user) {
    if (policy_) p = policy_->ForLevel(user->Level);
    account = dynamic_cast<const Account*>(user->Account.get());
  }

  auto ex = co_await asio::this_coro::executor;

  // UDP: the socket towards the relay comes first, so the request can name where datagrams will
  // come from (servers that follow RFC 1928 take only those).
  internet::PacketConnPtr packets;
  // Stays unspecified when neither socket tells an address; the port is still the packet socket's
  // real one.
  common::net::Address from_ip = common::net::AnyIP();
  common::net::Port from_port(0);
  if (udp) {
    auto pc = co_await dialer.DialUDP(c);
    if (!pc) co_return corvane::Fail(newError("failed to create UDP connection").Base(pc.take_error()));
    packets = std::move(*pc);
    auto local = packets->LocalAddr();
    from_port = common::net::Port(local.port());
    if (!local.address().is_unspecified()) {
      from_ip = common::net::IPAddress(local.address());
    } else if (auto tcp_local = conn->LocalEndpoint()) {
      // The datagrams leave by the same route as the TCP connection, so from its address.
      from_ip = common::net::IPAddress(tcp_local->address());
    }
  }

  // The handshake has its own time limit whatever the connection is (a chained flow has no socket
  // deadline): expiry closes the connection, which ends the pending read.
  asio::steady_timer deadline(ex, p.Timeouts.Handshake);
  bool expired = false;
  // A cancelled wait arrives with an error code and returns at once, so only a real expiry sets
  // the flag and closes the connection.
  deadline.async_wait([conn, &expired](const boost::system::error_code& ec) {
    if (ec) return;
    expired = true;
    (void)conn->Close();
  });
  auto hs = co_await ClientHandshake(*conn, udp ? kCmdUDPAssociate : kCmdConnect, udp ? from_ip : *target.address,
                                     udp ? from_port : target.port, account);
  // Stops the handshake limit from cutting off the relaying that follows.
  deadline.cancel();
  if (!hs) {
    if (packets) (void)packets->Close();
    // An expiry surfaces in the handshake as a mere read failure, so the flag restores the real
    // cause.
    corvane::Error cause = expired ? corvane::Error("handshake timed out") : hs.take_error();
    co_return corvane::Fail(newError("failed to establish connection to server").Base(std::move(cause)));
  }

  auto [flow_ctx, cancel] = ctx::WithCancel(c);
  auto timer = common::signal::CancelAfterInactivity(flow_ctx, ex, cancel, p.Timeouts.ConnectionIdle);
  common::task::Task request, response;

  // Declared outside the branches because the tasks capture them by reference and run after the
  // branch has ended. The tasks must not outlive this frame.
  std::shared_ptr<buf::Reader> reader;
  std::shared_ptr<buf::Writer> writer;
  std::shared_ptr<UDPWriter> udp_out;
  std::shared_ptr<UDPReader> udp_in;
  if (!udp) {
    reader = buf::NewReader(conn);
    writer = buf::NewWriter(conn);
    request = [&]() -> asio::awaitable<Result<void>> {
      auto r = co_await buf::Copy(*link.Reader, *writer, buf::UpdateActivity(*timer));
      // With the request over, a quiet response gets the one-way time instead of the full idle
      // time. The half-close follows a clean copy only, and leaves the response direction open.
      timer->SetTimeout(p.Timeouts.DownlinkOnly);
      if (!r) co_return corvane::Fail(r.take_error());
      (void)conn->CloseWrite();
      co_return corvane::Ok();
    };
    response = [&]() -> asio::awaitable<Result<void>> {
      auto r = co_await buf::Copy(*reader, *link.Writer, buf::UpdateActivity(*timer));
      timer->SetTimeout(p.Timeouts.UplinkOnly);
      if (!r) co_return corvane::Fail(r.take_error());
      // Skipped after a failed copy, so a broken response is not presented here as a normal end.
      CloseWriter(link);
      co_return corvane::Ok();
    };
  } else {
    // A bound address of 0.0.0.0 or :: (common) means the server's own address, as does a name.
    Relay relay;
    const auto& bound = hs->address;
    if (bound.IsIP() && !bound.ToAsio().is_unspecified()) {
      relay.endpoint = asio::ip::udp::endpoint(bound.ToAsio(), hs->port.Value());
    } else if (auto remote = conn->RemoteEndpoint()) {
      // The port still comes from the reply; only the address is replaced. The configured address
      // is the last resort, and a server configured by name cannot serve there.
      relay.endpoint = asio::ip::udp::endpoint(remote->address(), hs->port.Value());
    } else if (auto a = server->Destination().address; a && a->IsIP()) {
      relay.endpoint = asio::ip::udp::endpoint(a->ToAsio(), hs->port.Value());
    } else {
      (void)packets->Close();
      timer->SetTimeout(std::chrono::steady_clock::duration::zero());
      co_return corvane::Fail(newError("failed to create UDP connection")
                                  .Base(corvane::Error("the relay's address is not known: " + bound.String())));
    }
    // Both directions share the socket whose port the request named, so replies come back to where
    // the reader listens.
    udp_out = std::make_shared<UDPWriter>(*this, packets, relay, target);
    udp_in = std::make_shared<UDPReader>(*this, packets, relay);
    request = [&]() -> asio::awaitable<Result<void>> {
      auto r = co_await buf::CopyPacket(*link.Reader, *udp_out, buf::UpdateActivity(*timer));
      timer->SetTimeout(p.Timeouts.DownlinkOnly);
      if (!r) co_return corvane::Fail(r.take_error());
      // There is no half-close here: closing the TCP connection would end the UDP association and
      // with it the responses.
      co_return corvane::Ok();
    };
    response = [&]() -> asio::awaitable<Result<void>> {
      auto r = co_await buf::CopyPacket(*udp_in, *link.Writer, buf::UpdateActivity(*timer));
      timer->SetTimeout(p.Timeouts.UplinkOnly);
      if (!r) co_return corvane::Fail(r.take_error());
      CloseWriter(link);
      co_return corvane::Ok();
    };
  }

  // (Built apart from the co_await: GCC 12 cannot keep an initializer list's array across it here.)
  std::vector<common::task::Task> tasks;
  tasks.push_back(std::move(request));
  tasks.push_back(std::move(response));
  auto ran = co_await common::task::Run(flow_ctx, std::move(tasks));
  // The packet socket is closed by hand on each way out after it is opened; ServerConnCloser
  // covers the TCP connection alone.
  if (packets) (void)packets->Close();
  timer->SetTimeout(std::chrono::steady_clock::duration::zero());
  if (!ran) co_return corvane::Fail(newError("connection ends").Base(ran.take_error()));
  co_return corvane::Ok();
}

}  // namespace ondrix::proxy::socks

namespace {

namespace proto = ::ondrix::core::proxy::socks;

// Usernames and passwords travel with one-byte lengths: longer ones are refused when the
// outbound is built, not cut short on the wire.
const int ondrix_proxy_socks_account = ondrix::common::protocol::RegisterAccountTypeAtStart<proto::Account>(
    [](const proto::Account& a) -> corvane::Result<std::shared_ptr<ondrix::common::protocol::Account>> {
      // Exactly 255 bytes still fits the length byte; 256 does not.
      if (a.username().size() > 255) return corvane::Fail("socks username longer than 255 bytes");
      if (a.password().size() > 255) return corvane::Fail("socks password longer than 255 bytes");
      return std::shared_ptr<ondrix::common::protocol::Account>(
          std::make_shared<ondrix::proxy::socks::Account>(a.username(), a.password()));
    });

corvane::Result<ondrix::common::ObjectPtr> NewSocksClient(const ondrix::ctx::Context& c,
                                                          const proto::ClientConfig& config) {
  (void)ondrix_proxy_socks_account;
  auto client = ondrix::proxy::socks::Client::New(config);
  if (!client) return corvane::Fail(client.take_error());
  auto h = *client;
  // The lambda holds its own reference to the client, so h is valid whenever the policy manager is
  // handed over.
  auto r = ondrix::RequireFeatures(
      c, [h](std::shared_ptr<ondrix::features::policy::Manager> pm) { h->Init(std::move(pm)); });
  if (!r) return corvane::Fail(r.take_error());
  return ondrix::common::ObjectPtr(h);
}

}  // namespace

// Initialising this constant performs the registration. Its external C name lets other code refer
// to it, which makes a linker take this object from a static library; otherwise neither
// registration would run.
extern "C" const int ondrix_proxy_socks_anchor =
    ondrix::common::RegisterConfigAtStart<proto::ClientConfig>(&NewSocksClient);
