/*
 * Carries flows to Trellin servers. Launch spawns Start, which awaits Open; Open dials a picked
 * server and has Prepare fill the relay's setup, and the relay then runs the flow. Process is the
 * same path for callers that wait for the result. The completion callback lives in a shared slot
 * that is emptied by whoever takes it, so it can't be called twice. HandleCommand adds learned
 * servers to the list the picker reads, and New builds the handler from its config.
 */
#include "engine/proxy/trellin/outbound/client.h"

#include <chrono>
#include <optional>
#include <vector>

#include "engine/common/errors/errors.h"
#include "engine/common/retry/retry.h"
#include "engine/common/session/session.h"
#include "engine/common/ctx/spawn.h"
#include "engine/common/type.h"
#include "engine/instance.h"
#include "engine/proxy/trellin/body_io.h"
#include "engine/proxy/trellin/request_header.h"

namespace ondrix::proxy::trellin {

namespace {

namespace net = common::net;
namespace protocol = common::protocol;
using namespace std::chrono_literals;

constexpr common::errors::Module newError{"proxy/trellin/outbound"};
constexpr int kDialAttempts = 5;
constexpr auto kDialBackoff = 200ms;

}  // namespace

// The list is copied into the member and the picker, not moved, because both must refer to the
// same list for learned servers to be picked.
Handler::Handler(std::shared_ptr<protocol::ServerList> servers, std::shared_ptr<features::policy::Manager> policy)
    : serverList_(servers), serverPicker_(servers), policyManager_(std::move(policy)) {}

void Handler::HandleCommand(const net::Address& server, const CommandSwitchAccount& cmd) {
  ::ondrix::core::proxy::trellin::Account a;
  a.set_id(cmd.ID.String());
  a.set_alter_id(cmd.AlterIds);
  // The command names no security type, so a learned account is given LEGACY here.
  a.mutable_security_settings()->set_type(security::LEGACY);
  auto account = AsAccount(a);
  // A command whose account can't be built is dropped without an error; the list stays as it was.
  if (!account) return;
  protocol::MemoryUser user{std::move(*account), "", cmd.Level};
  // The limit and the server spec use the same clock_ when one is set, so a test that moves it
  // also moves the expiry. A command with ValidMin 2 handled at 12:00 is valid until 12:02.
  auto now = clock_ ? clock_() : std::chrono::system_clock::now();
  auto spec =
      std::make_shared<protocol::ServerSpec>(net::TCPDestination(cmd.Host.value_or(server), cmd.Port),
                                             protocol::ValidStrategy::Until(now + std::chrono::minutes(cmd.ValidMin)),
                                             std::vector<protocol::MemoryUser>{std::move(user)}, clock_);
  serverList_->AddOrExtendServer(std::move(spec));
}

// Dials a server and makes everything the relay carries: the header encoded, the body's chunk
// writer and the response's receiver. A coroutine of its own, so that none of it stays once the
// relay runs.
asio::awaitable<corvane::Result<void>> Handler::Open(ctx::Context c, features::routing::Link& link,
                                                     transport::internet::Dialer& dialer, ClientRelay::Setup& out) {
  protocol::ServerSpecPtr server;
  transport::internet::ConnectionPtr conn;
  bool no_server = false;
  // Pauses of 0, 200, 400, 600 and 800 ms after the successive failures.
  auto dialed = co_await common::retry::ExponentialBackoff(kDialAttempts, kDialBackoff)
                    .On([&]() -> asio::awaitable<corvane::Result<void>> {
                      // Picked anew on each attempt, so a retry can go to another server. The
                      // variable lives outside the lambda because Prepare needs the server that
                      // finally answered.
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
    // Prepare receives this pointer by reference and empties it when the setup takes the
    // connection. On its error paths the pointer stays set and the destructor closes the
    // connection.
    transport::internet::ConnectionPtr c;
    ~CloseOnExit() {
      if (c) (void)c->Close();
    }
  } close_on_exit{conn};
  co_return Prepare(c, link, *server, close_on_exit.c, out);
}

// Every step that can return an error comes before link and conn are moved into the setup. Keep
// that order: a failure after the move would leave the guard in Open with nothing to close.
corvane::Result<void> Handler::Prepare(const ctx::Context& c, features::routing::Link& link,
                                       protocol::ServerSpec& server, transport::internet::ConnectionPtr& conn,
                                       ClientRelay::Setup& out) {
  auto ob = common::session::OutboundFromContext(c);
  if (!ob || !ob->Target.IsValid()) return corvane::Fail(newError("target not specified").AtError());
  const net::Destination target = ob->Target;
  newError("tunneling request to ", target.String(), " via ", server.Destination().String())
      .AtInfo()
      .WriteToLog({common::session::ExportIDToError(c)});

  RequestHeader h;
  // Tested before the network, so a target with this domain is sent as Mux even when its network
  // is UDP.
  if (target.address && target.address->IsDomain() && target.address->Domain() == kMuxCoolDomain) {
    h.Command = RequestCommand::Mux;
  } else if (target.network == net::Network::UDP) {
    h.Command = RequestCommand::UDP;
  } else {
    h.Command = RequestCommand::TCP;
  }
  auto user = server.PickUser();
  if (!user) {
    return corvane::Fail(
        newError("no user is configured for Trellin server ", server.Destination().String()).AtWarning());
  }
  auto* account = dynamic_cast<const MemoryAccount*>(user->Account.get());
  if (account == nullptr) return corvane::Fail(newError("the user has no Trellin account").AtError());
  h.User = *user;
  h.Address = target.address;
  h.Port = target.port;
  h.Security = account->Security();
  // The option depends on both the security type and the padding switch: NONE gives 5 with the
  // switch off and 13 with it on, while LEGACY gives 1.
  h.Option = RequestOption(h.Security, PaddingSwitch());

  // One session serves the request header, the body writer and the response receiver; separate
  // sessions would leave the two ends with different keys.
  const ClientSession session = NewClientSession();
  // Only UDP keeps datagram boundaries; Mux is carried as a stream like TCP.
  out.transfer = h.Command == RequestCommand::UDP ? TransferType::Packet : TransferType::Stream;
  auto encoded = EncodeRequestHeader(session, h, DrawHeader(std::time(nullptr)), out.head);
  if (!encoded) return corvane::Fail(newError("failed to encode request").Base(encoded.take_error()).AtWarning());
  CORVANE_TRY(body, NewBodyWriter(h.Security, h.Option, out.transfer, session.requestBodyKey, session.requestBodyIV));
  out.body = std::move(body);
  out.response.emplace(session, h.Security, h.Option, out.transfer);
  out.option = h.Option;
  out.target = target;
  // Shared ownership keeps the handler alive as long as the setup's holder needs it. It requires a
  // handler that is already owned by a shared_ptr, as New creates it.
  out.handler = shared_from_this();
  if (server.Destination().address) out.server = *server.Destination().address;
  auto policy = policyManager_ ? policyManager_->ForLevel(user->Level) : features::policy::SessionDefault();
  // Filled by position: idle, downlink-only, uplink-only. Swapping two of them would still
  // compile.
  out.timeouts = {policy.Timeouts.ConnectionIdle, policy.Timeouts.DownlinkOnly, policy.Timeouts.UplinkOnly};
  out.link = std::move(link);
  out.conn = std::exchange(conn, nullptr);
  return corvane::Ok();
}

// The dial and the header on this short task; the flow then runs on the relay's callbacks.
asio::awaitable<void> Handler::Start(ctx::Context c, ctx::SerialExecutor ex, features::routing::Link link,
                                     transport::internet::Dialer& dialer, std::shared_ptr<Done> done) {
  ClientRelay::Setup setup;
  auto opened = co_await Open(c, link, dialer, setup);
  if (!opened) {
    // The slot is emptied before the callback runs, so if the callback throws, the handler in
    // Launch finds nothing left to call.
    std::exchange(*done, nullptr)(std::move(opened));
    co_return;
  }
  // From here the relay owns the callback, and an exception that escapes this task is no longer
  // reported by Launch.
  auto relay = std::make_shared<ClientRelay>(ex.get(), std::move(setup), std::exchange(*done, nullptr));
  co_await relay->Run(std::move(c));
}

void Handler::Launch(ctx::Context c, ctx::SerialExecutor ex, features::routing::Link link,
                     transport::internet::Dialer& dialer, Done done) {
  // Whoever ends the flow takes `done`: the relay once the connection is open, else the start.
  auto owner = std::make_shared<Done>(std::move(done));
  // The context and executor are copied here because Spawn needs them too. The dialer is passed by
  // reference and must outlive the start.
  auto task = Start(c, ex, std::move(link), dialer, owner);
  ctx::Spawn(c, ex, std::move(task), [owner](std::exception_ptr e) {
    // An ordinary failure was already reported by Start, so this covers only an exception thrown
    // while the slot is still full.
    if (e && *owner) std::exchange(*owner, nullptr)(corvane::Fail(newError("starting the flow ended by an exception")));
  });
}

// For callers that await the flow (a chained handler's Dispatch, tests): the relay's flow,
// waited for. Not a coroutine: the wait's frame is the only one.
asio::awaitable<corvane::Result<void>> Handler::Process(ctx::Context c, features::routing::Link link,
                                                        transport::internet::Dialer& dialer) {
  // The lambda moves its captures into Launch, so it can be run only once. It holds the handler
  // and dialer without owning them.
  return AwaitLaunched([this, c = std::move(c), link = std::move(link), &dialer](ctx::SerialExecutor ex,
                                                                                 Done done) mutable {
    Launch(std::move(c), ex, std::move(link), dialer, std::move(done));
  });
}

corvane::Result<std::shared_ptr<Handler>> New(const ctx::Context& c,
                                              const ::ondrix::core::proxy::trellin::outbound::Config& config) {
  auto servers = std::make_shared<protocol::ServerList>();
  for (const auto& receiver : config.receiver()) {
    auto spec = protocol::ServerSpecFromEndpoint(receiver);
    // One bad receiver fails the whole build. An empty receiver list is accepted, and its flows
    // fail later in Open.
    if (!spec) return corvane::Fail(newError("failed to parse server spec").Base(spec.take_error()));
    servers->AddServer(std::move(*spec));
  }
  std::shared_ptr<features::policy::Manager> policy;
  // Without an instance the policy stays null, and Prepare falls back to the default session
  // policy.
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

// Registration runs as this constant is initialized, before any config can be looked up by type.
// The extern "C" gives it external linkage, which a namespace-level const otherwise lacks.
extern "C" const int ondrix_trellin_outbound_anchor =
    common::RegisterConfigAtStart<::ondrix::core::proxy::trellin::outbound::Config>(&Create);

}  // namespace ondrix::proxy::trellin
