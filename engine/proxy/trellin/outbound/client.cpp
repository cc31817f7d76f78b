#include "engine/proxy/trellin/outbound/client.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include <chrono>
#include <vector>

#include "common/io/io.h"
#include "engine/common/buf/copy.h"
#include "engine/common/buf/reader.h"
#include "engine/common/buf/writer.h"
#include "engine/common/errors/errors.h"
#include "engine/common/retry/retry.h"
#include "engine/common/session/session.h"
#include "engine/common/signal/activity_timer.h"
#include "engine/common/task/task.h"
#include "engine/common/type.h"
#include "engine/instance.h"
#include "engine/proxy/trellin/body_io.h"
#include "engine/proxy/trellin/request_header.h"

namespace ondrix::proxy::trellin {

namespace {

namespace buf = common::buf;
namespace net = common::net;
namespace protocol = common::protocol;
using namespace std::chrono_literals;

constexpr common::errors::Module newError{"proxy/trellin/outbound"};
constexpr int kDialAttempts = 5;
constexpr auto kDialBackoff = 200ms;
constexpr auto kFirstPayloadWait = 100ms;

// Datagrams of a UDP flow into one chunk each. The request header names the one destination
// of the flow, so a datagram the link addresses elsewhere cannot be carried and is dropped.
class TargetPacketWriter final : public buf::LinkWriter {
 public:
  TargetPacketWriter(std::shared_ptr<buf::Writer> body, const net::Destination& target)
      : body_(std::move(body)), target_(target.UDPAddr()) {}
  asio::awaitable<corvane::Result<void>> WritePacket(buf::BufferPtr b, std::optional<buf::UDPAddr> addr) override {
    if (buf::IsEmpty(b) || (addr && target_ && *addr != *target_)) co_return corvane::Ok();
    buf::MultiBuffer mb;
    mb.push_back(std::move(b));
    co_return co_await body_->WriteMultiBuffer(std::move(mb));
  }
  asio::awaitable<corvane::Result<void>> WriteMultiBuffer(buf::MultiBuffer mb) override {
    for (buf::BufferPtr& b : mb) {
      auto r = co_await WritePacket(std::move(b), std::nullopt);
      if (!r) co_return r;
    }
    co_return corvane::Ok();
  }

 private:
  std::shared_ptr<buf::Writer> body_;
  std::optional<buf::UDPAddr> target_;
};

// The datagrams the flow's inbound sends. A pipe answers a read that was waiting when its
// writer closed with the closed-pipe error, as it does after an interrupt; asked once more, a
// closed pipe reads end of file and an interrupted one the closed-pipe error again. So a UDP
// flow whose inbound is done sending ends its request normally (the end chunk goes out and the
// late replies are still read), while an interrupted one still fails.
class RequestPackets final : public buf::LinkReader {
 public:
  explicit RequestPackets(buf::LinkReader& in) : in_(in) {}
  asio::awaitable<buf::PacketResult> ReadPacket() override {
    buf::PacketResult p = co_await in_.ReadPacket();
    if (p.err && buf::IsEmpty(p.buffer) && p.err->is(corvane::io::ErrClosedPipe())) {
      buf::PacketResult again = co_await in_.ReadPacket();
      if (again.err && again.err->is(buf::ErrEOF())) co_return again;
    }
    co_return p;
  }
  asio::awaitable<buf::ReadResult> ReadMultiBuffer() override { return in_.ReadMultiBuffer(); }

 private:
  buf::LinkReader& in_;
};

// What the two tasks of one flow share; owned by both, so it outlives whichever ends last.
struct Flow {
  transport::internet::ConnectionPtr conn;
  features::routing::Link link;
  ClientSession session;
  RequestHeader header;
  net::Destination target;
  net::Address serverAddress = net::LocalHostIP();
  std::shared_ptr<common::signal::ActivityTimer> timer;
  features::policy::Session policy;
  std::shared_ptr<Handler> handler;

  TransferType Transfer() const {
    return header.Command == RequestCommand::UDP ? TransferType::Packet : TransferType::Stream;
  }
};

// The request header, held in a small vector of its own until the first chunks go out with it
// in one write (or alone, by Flush), so that a flow waiting for its first data holds no pooled
// buffer.
class HeaderFirstWriter final : public buf::Writer {
 public:
  HeaderFirstWriter(std::shared_ptr<buf::Writer> out, std::vector<uint8_t> head)
      : out_(std::move(out)), head_(std::move(head)) {}

  asio::awaitable<corvane::Result<void>> WriteMultiBuffer(buf::MultiBuffer mb) override {
    if (!head_.empty()) {
      buf::MultiBuffer all;
      all.reserve(mb.size() + 1);
      all.push_back(TakeHead());
      for (auto& b : mb) all.push_back(std::move(b));
      mb.clear();
      co_return co_await out_->WriteMultiBuffer(std::move(all));
    }
    co_return co_await out_->WriteMultiBuffer(std::move(mb));
  }

  // The header alone, when no data came to go with it.
  asio::awaitable<corvane::Result<void>> Flush() {
    if (head_.empty()) co_return corvane::Ok();
    buf::MultiBuffer mb;
    mb.push_back(TakeHead());
    co_return co_await out_->WriteMultiBuffer(std::move(mb));
  }

 private:
  buf::BufferPtr TakeHead() {
    buf::BufferPtr b = buf::New();
    b->Write(std::as_bytes(std::span(head_)));
    std::vector<uint8_t>().swap(head_);
    return b;
  }

  std::shared_ptr<buf::Writer> out_;
  std::vector<uint8_t> head_;
};

asio::awaitable<corvane::Result<void>> RequestTask(std::shared_ptr<Flow> f) {
  struct Finally {
    Flow& f;
    ~Finally() { f.timer->SetTimeout(f.policy.Timeouts.DownlinkOnly); }
  } finally{*f};

  std::vector<uint8_t> head;
  auto encoded = EncodeRequestHeader(f->session, f->header, DrawHeader(std::time(nullptr)), head);
  if (!encoded) co_return corvane::Fail(newError("failed to encode request").Base(encoded.take_error()).AtWarning());
  auto writer = std::make_shared<HeaderFirstWriter>(buf::NewWriter(f->conn), std::move(head));

  auto body_writer = NewBodyWriter(f->header.Security, f->header.Option, f->Transfer(), f->session.requestBodyKey,
                                   f->session.requestBodyIV);
  if (!body_writer) co_return corvane::Fail(body_writer.take_error());
  auto body = std::make_shared<ChunkWriter>(std::move(*body_writer), writer, f->Transfer());

  if (f->Transfer() == TransferType::Stream) {
    // The first data travels with the header when it comes within a moment.
    auto first = co_await buf::CopyOnceTimeout(*f->link.Reader, *body, kFirstPayloadWait);
    if (!first && !first.error().is(buf::ErrNotTimeoutReader()) && !first.error().is(buf::ErrReadTimeout())) {
      co_return corvane::Fail(newError("failed to write first payload").Base(first.take_error()));
    }
    if (auto r = co_await writer->Flush(); !r) co_return r;
    auto copied = co_await buf::Copy(*f->link.Reader, *body, buf::UpdateActivity(*f->timer));
    if (!copied) co_return copied;
  } else {
    if (auto r = co_await writer->Flush(); !r) co_return r;
    TargetPacketWriter packets(body, f->target);
    RequestPackets requests(*f->link.Reader);
    auto copied = co_await buf::CopyPacket(requests, packets, buf::UpdateActivity(*f->timer));
    if (!copied) co_return copied;
  }
  if ((f->header.Option & kOptionChunkStream) != 0) {
    buf::MultiBuffer end;  // empty: the end chunk
    if (auto r = co_await body->WriteMultiBuffer(std::move(end)); !r) co_return r;
  }
  co_return corvane::Ok();
}

asio::awaitable<corvane::Result<void>> ResponseTask(std::shared_ptr<Flow> f) {
  struct Finally {
    Flow& f;
    ~Finally() { f.timer->SetTimeout(f.policy.Timeouts.UplinkOnly); }
  } finally{*f};

  auto in = std::make_shared<ReadAhead>(*f->conn);
  ResponseHeaderDecoder decoder(f->session);
  auto header = co_await ReadResponseHeader(decoder, *in);
  if (!header) {
    co_return corvane::Fail(newError("failed to read header")
                                .Base(newError("failed to read response header").Base(header.take_error()))
                                .AtInfo());
  }
  if (header->Command) f->handler->HandleCommand(f->serverAddress, *header->Command);

  auto body_reader = NewBodyReader(f->header.Security, f->header.Option, f->Transfer(), f->session.responseBodyKey,
                                   f->session.responseBodyIV, decoder.TakeStream());
  if (!body_reader) co_return corvane::Fail(body_reader.take_error());
  auto body = std::make_shared<ChunkReader>(std::move(*body_reader), in);
  corvane::Result<void> copied = corvane::Ok();
  if (f->Transfer() == TransferType::Stream) {
    copied = co_await buf::Copy(*body, *f->link.Writer, buf::UpdateActivity(*f->timer));
  } else {
    // UDP targets from the flow handlers are IP addresses; a domain target's replies come
    // from the unspecified address with the target's port.
    buf::UDPAddr source =
        f->target.UDPAddr().value_or(buf::UDPAddr(boost::asio::ip::address_v4::any(), f->target.port.Value()));
    buf::StreamToPacketReader packets(body, source);
    copied = co_await buf::CopyPacket(packets, *f->link.Writer, buf::UpdateActivity(*f->timer));
  }
  if (!copied) co_return copied;
  if (auto* closable = dynamic_cast<common::Closable*>(f->link.Writer.get())) (void)closable->Close();
  co_return corvane::Ok();
}

}  // namespace

Handler::Handler(std::shared_ptr<protocol::ServerList> servers, std::shared_ptr<features::policy::Manager> policy)
    : serverList_(servers), serverPicker_(servers), policyManager_(std::move(policy)) {}

void Handler::HandleCommand(const net::Address& server, const CommandSwitchAccount& cmd) {
  ::ondrix::core::proxy::trellin::Account a;
  a.set_id(cmd.ID.String());
  a.set_alter_id(cmd.AlterIds);
  a.mutable_security_settings()->set_type(security::LEGACY);
  auto account = AsAccount(a);
  if (!account) return;
  protocol::MemoryUser user{std::move(*account), "", cmd.Level};
  auto now = clock_ ? clock_() : std::chrono::system_clock::now();
  auto spec =
      std::make_shared<protocol::ServerSpec>(net::TCPDestination(cmd.Host.value_or(server), cmd.Port),
                                             protocol::ValidStrategy::Until(now + std::chrono::minutes(cmd.ValidMin)),
                                             std::vector<protocol::MemoryUser>{std::move(user)}, clock_);
  serverList_->AddOrExtendServer(std::move(spec));
}

asio::awaitable<corvane::Result<void>> Handler::Process(ctx::Context c, features::routing::Link link,
                                                        transport::internet::Dialer& dialer) {
  auto ex = co_await asio::this_coro::executor;

  protocol::ServerSpecPtr server;
  transport::internet::ConnectionPtr conn;
  bool no_server = false;
  // Pauses of 0, 200, 400, 600 and 800 ms after the successive failures.
  auto dialed = co_await common::retry::ExponentialBackoff(kDialAttempts, kDialBackoff)
                    .On([&]() -> asio::awaitable<corvane::Result<void>> {
                      server = serverPicker_.PickServer();
                      if (!server) {
                        no_server = true;
                        co_return corvane::Fail(newError("no Trellin server to dial: the server list is empty"));
                      }
                      auto r = co_await dialer.Dial(c, server->Destination());
                      if (!r) co_return corvane::Fail(r.take_error());
                      conn = std::move(*r);
                      co_return corvane::Ok();
                    });
  if (no_server) co_return corvane::Fail(newError("no Trellin server to dial: the server list is empty").AtWarning());
  if (!dialed) {
    co_return corvane::Fail(newError("failed to find an available destination").Base(dialed.take_error()).AtWarning());
  }
  struct CloseOnExit {
    transport::internet::ConnectionPtr& c;
    ~CloseOnExit() { (void)c->Close(); }
  } close_on_exit{conn};

  auto ob = common::session::OutboundFromContext(c);
  if (!ob || !ob->Target.IsValid()) co_return corvane::Fail(newError("target not specified").AtError());
  const net::Destination target = ob->Target;
  newError("tunneling request to ", target.String(), " via ", server->Destination().String())
      .AtInfo()
      .WriteToLog({common::session::ExportIDToError(c)});

  auto f = std::make_shared<Flow>();
  f->target = target;
  f->link = std::move(link);
  f->handler = shared_from_this();
  if (server->Destination().address) f->serverAddress = *server->Destination().address;
  RequestHeader& h = f->header;
  if (target.address && target.address->IsDomain() && target.address->Domain() == kMuxCoolDomain) {
    h.Command = RequestCommand::Mux;
  } else if (target.network == net::Network::UDP) {
    h.Command = RequestCommand::UDP;
  } else {
    h.Command = RequestCommand::TCP;
  }
  auto user = server->PickUser();
  if (!user) {
    co_return corvane::Fail(
        newError("no user is configured for Trellin server ", server->Destination().String()).AtWarning());
  }
  auto* account = dynamic_cast<const MemoryAccount*>(user->Account.get());
  if (account == nullptr) co_return corvane::Fail(newError("the user has no Trellin account").AtError());
  h.User = *user;
  h.Address = target.address;
  h.Port = target.port;
  h.Security = account->Security();
  h.Option = RequestOption(h.Security, PaddingSwitch());

  f->session = NewClientSession();
  f->policy = policyManager_ ? policyManager_->ForLevel(user->Level) : features::policy::SessionDefault();
  auto [flow_ctx, cancel] = ctx::WithCancel(c);
  f->timer = common::signal::CancelAfterInactivity(flow_ctx, ex, cancel, f->policy.Timeouts.ConnectionIdle);
  f->conn = conn;

  std::vector<common::task::Task> tasks;
  tasks.push_back([f] { return RequestTask(f); });
  tasks.push_back([f] { return ResponseTask(f); });
  auto done = co_await common::task::Run(flow_ctx, std::move(tasks));
  f->timer->SetTimeout(std::chrono::steady_clock::duration::zero());
  if (!done) co_return corvane::Fail(newError("connection ends").Base(done.take_error()));
  co_return corvane::Ok();
}

corvane::Result<std::shared_ptr<Handler>> New(const ctx::Context& c,
                                              const ::ondrix::core::proxy::trellin::outbound::Config& config) {
  auto servers = std::make_shared<protocol::ServerList>();
  for (const auto& receiver : config.receiver()) {
    auto spec = protocol::ServerSpecFromEndpoint(receiver);
    if (!spec) return corvane::Fail(newError("failed to parse server spec").Base(spec.take_error()));
    servers->AddServer(std::move(*spec));
  }
  std::shared_ptr<features::policy::Manager> policy;
  if (Instance* instance = FromContext(c)) policy = instance->GetFeature<features::policy::Manager>();
  return std::make_shared<Handler>(std::move(servers), std::move(policy));
}

namespace {

corvane::Result<common::ObjectPtr> Create(const ctx::Context& c,
                                          const ::ondrix::core::proxy::trellin::outbound::Config& config) {
  CORVANE_TRY(handler, New(c, config));
  return common::ObjectPtr(std::move(handler));
}

}  // namespace

extern "C" const int ondrix_trellin_outbound_anchor =
    common::RegisterConfigAtStart<::ondrix::core::proxy::trellin::outbound::Config>(&Create);

}  // namespace ondrix::proxy::trellin
