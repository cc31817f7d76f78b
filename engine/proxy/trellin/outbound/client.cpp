#include "engine/proxy/trellin/outbound/client.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <optional>
#include <tuple>
#include <vector>

#include "common/io/io.h"
#include "engine/common/buf/copy.h"
#include "engine/common/buf/reader.h"
#include "engine/common/buf/writer.h"
#include "engine/common/errors/errors.h"
#include "engine/common/retry/retry.h"
#include "engine/common/session/session.h"
#include "engine/common/signal/activity_timer.h"
#include "engine/common/ctx/spawn.h"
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

}  // namespace

// One flow: what its request task and its response side share; owned by both, so it outlives
// whichever ends last.
struct Flow {
  transport::internet::ConnectionPtr conn;
  features::routing::Link link;
  ClientSession session;
  RequestHeader header;
  net::Destination target;
  net::Address serverAddress = net::LocalHostIP();
  ctx::Context ctx;  // the flow's own: ended by the idle timer or by a failure of either side
  ctx::CancelFunc cancel;
  std::shared_ptr<common::signal::ActivityTimer> timer;
  features::policy::Session policy;
  std::shared_ptr<Handler> handler;

  // The response side: the connection read ahead, and the body once the header is read.
  std::shared_ptr<ReadAhead> in;
  std::unique_ptr<ChunkReader> body;

  // How the request task ended (both sides run on the flow's executor).
  std::optional<asio::steady_timer> requestEnd;  // cancelled when the request task ends
  bool requestDone = false, requestOk = false;
  bool responseEnded = false;
  std::optional<corvane::Error> failure;  // the first one of either side

  TransferType Transfer() const {
    return header.Command == RequestCommand::UDP ? TransferType::Packet : TransferType::Stream;
  }
  // The first failure ends the other side too.
  void Fail(corvane::Error e) {
    if (failure) return;
    failure = std::move(e);
    cancel();
  }
};

namespace {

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

// The request side's writers: the header first, then the body's chunks behind it.
struct RequestWriters {
  std::shared_ptr<HeaderFirstWriter> head;
  std::shared_ptr<ChunkWriter> body;
};

corvane::Result<void> MakeRequestWriters(const Flow& f, RequestWriters& w) {
  std::vector<uint8_t> head;
  auto encoded = EncodeRequestHeader(f.session, f.header, DrawHeader(std::time(nullptr)), head);
  if (!encoded) return corvane::Fail(newError("failed to encode request").Base(encoded.take_error()).AtWarning());
  w.head = std::make_shared<HeaderFirstWriter>(buf::NewWriter(f.conn), std::move(head));
  CORVANE_TRY(body, NewBodyWriter(f.header.Security, f.header.Option, f.Transfer(), f.session.requestBodyKey,
                                  f.session.requestBodyIV));
  w.body = std::make_shared<ChunkWriter>(std::move(body), w.head, f.Transfer());
  return corvane::Ok();
}

// The header, with the first data when it comes within a moment (TCP), or alone.
asio::awaitable<corvane::Result<void>> SendHeader(Flow& f, RequestWriters& w) {
  if (f.Transfer() == TransferType::Stream) {
    auto first = co_await buf::CopyOnceTimeout(*f.link.Reader, *w.body, kFirstPayloadWait);
    if (!first && !first.error().is(buf::ErrNotTimeoutReader()) && !first.error().is(buf::ErrReadTimeout())) {
      co_return corvane::Fail(newError("failed to write first payload").Base(first.take_error()));
    }
  }
  co_return co_await w.head->Flush();
}

asio::awaitable<corvane::Result<void>> CopyRequestPackets(Flow& f, std::shared_ptr<ChunkWriter> body) {
  TargetPacketWriter packets(std::move(body), f.target);
  RequestPackets requests(*f.link.Reader);
  co_return co_await buf::CopyPacket(requests, packets, buf::UpdateActivity(*f.timer));
}

// Not coroutines: what they build goes to the frames of the coroutines they return.
asio::awaitable<corvane::Result<void>> CopyRequest(Flow& f, const std::shared_ptr<ChunkWriter>& body) {
  if (f.Transfer() == TransferType::Packet) return CopyRequestPackets(f, body);
  return buf::Copy(*f.link.Reader, *body, buf::UpdateActivity(*f.timer));
}
asio::awaitable<corvane::Result<void>> WriteEndChunk(ChunkWriter& body) {
  return body.WriteMultiBuffer(buf::MultiBuffer());  // empty: the end chunk
}

// The request side. Its frame is what an idle flow keeps of it beside the copy's wait, so the
// work before and after the copy is done in functions of its own and one result serves all.
asio::awaitable<corvane::Result<void>> RequestTask(std::shared_ptr<Flow> f) {
  struct Finally {
    Flow& f;
    ~Finally() { f.timer->SetTimeout(f.policy.Timeouts.DownlinkOnly); }
  } finally{*f};

  RequestWriters w;
  corvane::Result<void> r = MakeRequestWriters(*f, w);
  if (r) r = co_await SendHeader(*f, w);
  if (r) r = co_await CopyRequest(*f, w.body);
  if (r && (f->header.Option & kOptionChunkStream) != 0) r = co_await WriteEndChunk(*w.body);
  co_return r;
}

// The response header, then the body reader it selects.
asio::awaitable<corvane::Result<void>> ReadResponseStart(Flow& f) {
  ResponseHeaderDecoder decoder(f.session);
  auto header = co_await ReadResponseHeader(decoder, *f.in);
  if (!header) {
    co_return corvane::Fail(newError("failed to read header")
                                .Base(newError("failed to read response header").Base(header.take_error()))
                                .AtInfo());
  }
  if (header->Command) f.handler->HandleCommand(f.serverAddress, *header->Command);
  auto body = NewBodyReader(f.header.Security, f.header.Option, f.Transfer(), f.session.responseBodyKey,
                            f.session.responseBodyIV, decoder.TakeStream());
  if (!body) co_return corvane::Fail(body.take_error());
  f.body = std::make_unique<ChunkReader>(std::move(*body), f.in);
  co_return corvane::Ok();
}

// What the connection has for the link now: the response header first, then payloads until no
// byte and no begun chunk is left (the caller then waits for more). Sets responseEnded once the
// body has ended.
asio::awaitable<corvane::Result<void>> RelayResponse(Flow& f) {
  if (!f.body) {
    if (auto r = co_await ReadResponseStart(f); !r) co_return r;
  }
  while (f.in->Ready() || f.body->MidChunk()) {
    buf::ReadResult r = co_await f.body->ReadMultiBuffer();
    if (!buf::IsEmpty(r.mb)) {
      f.timer->Update();
      corvane::Result<void> w = corvane::Ok();
      if (f.Transfer() == TransferType::Stream) {
        w = co_await f.link.Writer->WriteMultiBuffer(std::move(r.mb));
      } else {
        // UDP targets from the flow handlers are IP addresses; a domain target's replies come
        // from the unspecified address with the target's port.
        buf::UDPAddr source =
            f.target.UDPAddr().value_or(buf::UDPAddr(boost::asio::ip::address_v4::any(), f.target.port.Value()));
        for (buf::BufferPtr& b : r.mb) {
          if (w) w = co_await f.link.Writer->WritePacket(std::move(b), source);
        }
        buf::ReleaseMulti(r.mb);
      }
      if (!w) co_return corvane::Fail(w.take_error());
    }
    if (r.err) {
      if (!r.err->is(buf::ErrEOF())) co_return corvane::Fail(std::move(*r.err));
      f.responseEnded = true;
      co_return corvane::Ok();
    }
  }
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

// Dials a server and makes the flow: everything before its data moves, in a coroutine of its
// own so that none of it stays in the frame an open flow keeps.
asio::awaitable<corvane::Result<void>> Handler::Open(ctx::Context c, features::routing::Link& link,
                                                     transport::internet::Dialer& dialer, std::shared_ptr<Flow>& out) {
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
  // Closed unless the flow takes it.
  struct CloseOnExit {
    transport::internet::ConnectionPtr c;
    ~CloseOnExit() {
      if (c) (void)c->Close();
    }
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
  std::tie(f->ctx, f->cancel) = ctx::WithCancel(c);
  f->timer = common::signal::CancelAfterInactivity(f->ctx, ex, f->cancel, f->policy.Timeouts.ConnectionIdle);
  f->conn = std::exchange(close_on_exit.c, nullptr);
  f->in = std::make_shared<ReadAhead>(*f->conn);
  f->requestEnd.emplace(ex, asio::steady_timer::time_point::max());
  out = std::move(f);
  co_return corvane::Ok();
}

namespace {

// The flow's result once both sides have ended.
corvane::Result<void> Outcome(Flow& f, bool response_ok) {
  std::optional<corvane::Error> why;
  if (f.failure && !(corvane::io::IsCancellation(*f.failure) && f.ctx.Done())) {
    why = std::move(f.failure);
  } else if (!(f.requestOk && response_ok)) {
    why = f.ctx.Err().value_or(f.failure.value_or(ctx::Canceled()));
  }
  if (why) return corvane::Fail(newError("connection ends").Base(std::move(*why)));
  return corvane::Ok();
}

// Starts the request task beside the calling coroutine; the flow's end closes the connection and
// interrupts the link's writer, which ends the response side's waits.
ctx::Subscription StartRequest(const std::shared_ptr<Flow>& f, const ctx::SerialExecutor& ex) {
  // Owns what it touches: it may run after the flow is gone.
  ctx::Subscription stop = f->ctx.OnDone([ex, conn = f->conn, out = f->link.Writer](const corvane::Error&) {
    asio::post(ex.get(), [conn, out] {
      (void)conn->Close();
      if (auto* i = dynamic_cast<common::Interruptible*>(out.get())) i->Interrupt();
    });
  });
  ctx::Spawn(f->ctx, ex, RequestTask(f), [f](std::exception_ptr e, corvane::Result<void> r) {
    if (e) r = corvane::Fail(newError("failed to process request: task ended by an exception"));
    f->requestDone = true;
    f->requestOk = r.has_value();
    if (!r) f->Fail(r.take_error());
    f->requestEnd->cancel();
  });
  return stop;
}

asio::awaitable<void> WaitRequestEnd(Flow& f) {
  while (!f.requestDone) {
    (void)co_await f.requestEnd->async_wait(
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
  }
}

}  // namespace

// The request side runs as a task beside this coroutine, which carries the response side: it
// waits for the connection to become readable holding nothing else, so an idle flow keeps this
// frame and the wait's, not the reading machinery's. The first failure ends the flow's context,
// whose end closes the connection and interrupts the link's writer so that this side's waits
// end too; the flow ends once both sides have. One result serves every step, to keep the frame
// small.
asio::awaitable<corvane::Result<void>> Handler::Process(ctx::Context c, features::routing::Link link,
                                                        transport::internet::Dialer& dialer) {
  std::shared_ptr<Flow> f;
  corvane::Result<void> r = co_await Open(c, link, dialer, f);
  if (!r) co_return r;
  ctx::Subscription stop = StartRequest(f, ctx::SerialExecutor::OfRunningCoroutine(co_await asio::this_coro::executor));
  while (r && !f->responseEnded) {
    r = co_await f->in->WaitReadable();
    if (r) r = co_await RelayResponse(*f);
  }
  f->timer->SetTimeout(f->policy.Timeouts.UplinkOnly);
  const bool response_ok = r.has_value();
  if (!r) {
    // A failure that the ended context caused is not a failure of its own.
    if (!f->ctx.Done()) f->Fail(r.take_error());
  } else if (auto* closable = dynamic_cast<common::Closable*>(f->link.Writer.get())) {
    (void)closable->Close();
  }
  // Never return while the request task still runs.
  co_await WaitRequestEnd(*f);
  stop.Reset();
  (void)f->conn->Close();
  f->timer->SetTimeout(std::chrono::steady_clock::duration::zero());
  co_return Outcome(*f, response_ok);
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
