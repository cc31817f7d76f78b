/*
 * Times how long an outbound handler takes to bring back the first byte of an answer. Two pipes
 * join the probe to the handler: one spawned task runs the handler's dispatch, another sends the
 * content and reads one byte, in clear or through TLS, while the measuring coroutine waits on a
 * timer. They share a state that has no lock, so all of them must run on the same serial executor.
 * Once the time is settled, the pipes are closed and the tasks waited for before it is returned.
 */
#include "engine/app/measure/latency.h"

#include <openssl/ssl.h>

#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/flag/duration.h"
#include "engine/app/measure/probe_stream.h"
#include "engine/common/ctx/spawn.h"
#include "engine/common/errors/errors.h"
#include "engine/common/session/session.h"
#include "engine/transport/pipe/pipe.h"

namespace ondrix::app::measure {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace net = common::net;
namespace session = common::session;
using Clock = std::chrono::steady_clock;
using corvane::Result;

constexpr common::errors::Module newError{"app/measure"};

// Verification as the platform does it by default: the system's trust store (or what
// SSL_CERT_FILE / SSL_CERT_DIR name) and the host name against the certificate. Made once; an
// OpenSSL context is safe to share between connections once configured.
std::shared_ptr<ssl::context> ClientContext() {
  static std::once_flag once;
  static std::shared_ptr<ssl::context> made;
  std::call_once(once, [] {
    auto c = std::make_shared<ssl::context>(ssl::context::tls_client);
    boost::system::error_code ec;
    c->set_default_verify_paths(ec);
    // A failed load only warns. Peer verification stays on, so without trusted roots a handshake
    // fails and its probe counts as the full timeout.
    if (ec) newError("failed to load the system's trust store: ", ec.message()).AtWarning().WriteToLog();
    c->set_verify_mode(ssl::verify_peer);
    made = std::move(c);
  });
  return made;
}

// Puts the probe step in front of the cause and sets info severity, since a failed probe is an
// ordinary result.
corvane::Error Failure(std::string_view what, const corvane::Error& cause) {
  return newError(what).Base(cause).AtInfo();
}
corvane::Error Failure(std::string_view what, const boost::system::error_code& ec) {
  return Failure(what, corvane::io::FromErrorCode(ec));
}

// The exchange of one probe: over TLS when asked, the probe content out, one byte back.
asio::awaitable<Result<void>> ClearExchange(std::shared_ptr<StreamConn> conn, std::string content) {
  // The span points into `content`, which is a by-value parameter and so lives in the coroutine
  // frame while the write is suspended.
  auto w = co_await conn->Write(std::as_bytes(std::span(content)));
  if (w.err) co_return corvane::Fail(Failure("failed to send probe content", *w.err));
  std::byte one[1];
  auto r = co_await conn->Read(one);
  // The count is looked at before the error: a byte that arrives together with an end of stream is
  // still an answer.
  if (r.n == 1) co_return corvane::Ok();
  // End of stream falls through to the "empty response" error below; other read errors keep their
  // cause.
  if (r.err && !r.err->is(corvane::io::ErrEOF()))
    co_return corvane::Fail(Failure("failed to read probe response", *r.err));
  co_return corvane::Fail(newError("failed to read probe response: empty response").AtInfo());
}

asio::awaitable<Result<void>> TLSExchange(std::shared_ptr<StreamConn> conn, std::string host, std::string content) {
  auto ex = co_await asio::this_coro::executor;
  auto context = ClientContext();
  ssl::stream<ProbeStream> tls(ProbeStream(conn, ex), *context);
  // The server name goes into the client's first handshake message, so it must be set before
  // async_handshake, as must the host name check below.
  if (!SSL_set_tlsext_host_name(tls.native_handle(), host.c_str())) {
    co_return corvane::Fail(newError("failed to send probe content: bad server name ", host).AtInfo());
  }
  tls.set_verify_callback(ssl::host_name_verification(host));
  auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return corvane::Fail(Failure("failed to send probe content", hec));
  auto [wec, wn] = co_await asio::async_write(tls, asio::buffer(content), asio::as_tuple(asio::use_awaitable));
  if (wec) co_return corvane::Fail(Failure("failed to send probe content", wec));
  char one[1];
  // One byte is enough, as only its arrival is timed. The rest of the answer is left unread.
  auto [rec, rn] = co_await tls.async_read_some(asio::buffer(one), asio::as_tuple(asio::use_awaitable));
  if (rn == 1) co_return corvane::Ok();
  // A proper TLS close and a connection cut without one both mean that no answer came, so they
  // share a message.
  if (rec == asio::error::eof || rec == ssl::error::stream_truncated) {
    co_return corvane::Fail(newError("failed to read probe response: empty response").AtInfo());
  }
  co_return corvane::Fail(Failure("failed to read probe response", rec));
}

// What the probe's tasks share: their count (the probe waits until all have ended) and the
// exchange's outcome, which ends the probe's timer early.
struct ProbeState {
  explicit ProbeState(const asio::any_io_executor& ex) : timer(ex), ended(ex) {}
  asio::steady_timer timer;
  asio::steady_timer ended;
  // Empty while the exchange is still running, false once it has failed, true once a byte has come
  // back. MeasureLatency uses the empty state to tell a timeout from a failure.
  std::optional<bool> answered;
  int running = 0;

  void TaskEnded() {
    // Cancelling wakes only a wait already in progress, which is why WaitTasks checks the count
    // before it waits.
    if (--running == 0) ended.cancel();
  }
};

// Waits for the probe's tasks without listening to cancellation: they end on their own once
// the streams are closed, and the caller must not return while they still use them. Bounded,
// so that a task stuck in a foreign component cannot hold a pass forever.
asio::awaitable<void> WaitTasks(std::shared_ptr<ProbeState> s) {
  const auto limit = Clock::now() + std::chrono::seconds(5);
  while (s->running > 0 && Clock::now() < limit) {
    // The timer is set to the shared limit, not to a fresh 5 s, so waking early and looping cannot
    // stretch the total wait.
    s->ended.expires_at(limit);
    co_await s->ended.async_wait(
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
  }
}

}  // namespace

// Splits at every colon and lets ParseDestination judge host and port. "tls:example.com:443" sets
// tls, keeps "example.com" as the host and parses "tcp:example.com:443". "tcp:example.com" has two
// parts and "tcp:[::1]:443" has five, so both are refused.
Result<ProbeTarget> ParseProbeTarget(std::string_view target) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t colon = target.find(':', start);
    parts.push_back(target.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (parts.size() != 3) return corvane::Fail(newError("invalid target in latency balancer: ", target).AtInfo());
  ProbeTarget t;
  std::string_view network = parts[0];
  if (network == "tls") {
    t.tls = true;
    network = "tcp";
  }
  if (network != "tcp" && network != "udp") {
    return corvane::Fail(newError("invalid target in latency balancer: unknown network ", parts[0]).AtInfo());
  }
  t.host = std::string(parts[1]);
  auto dest = net::ParseDestination(std::string(network) + ":" + t.host + ":" + std::string(parts[2]));
  if (!dest)
    return corvane::Fail(newError("invalid target in latency balancer: ", target).Base(dest.take_error()).AtInfo());
  t.dest = std::move(*dest);
  return t;
}

asio::awaitable<std::chrono::nanoseconds> MeasureLatency(ctx::Context c,
                                                         std::shared_ptr<features::outbound::Handler> handler,
                                                         ProbeTarget target, std::string content,
                                                         std::chrono::nanoseconds timeout) {
  // A wait begun after the cancellation signal fired would not hear it: look first.
  if (c.Done()) co_return timeout;
  auto ex = ctx::SerialExecutor::OfRunningCoroutine(co_await asio::this_coro::executor);
  // Without a size limit, neither side's write has to wait for the other to read.
  auto [request_reader, request_writer] = transport::pipe::New({transport::pipe::WithoutSizeLimit()});
  auto [response_reader, response_writer] = transport::pipe::New({transport::pipe::WithoutSizeLimit()});
  // The ends are crossed: the probe reads responses and writes requests, while the handler below
  // gets the reader of the requests and the writer of the responses.
  auto conn = std::make_shared<StreamConn>(transport::Link{response_reader, request_writer}, true);

  auto outbound = std::make_shared<session::Outbound>();
  outbound->Target = target.dest;
  // A child context, so that the cancel() below ends this probe's tasks without touching the
  // caller's context.
  auto [probe_ctx, cancel] = ctx::WithCancel(c);
  probe_ctx = ctx::ContextWithExecutor(session::ContextWithOutbound(probe_ctx, outbound), ex);

  auto state = std::make_shared<ProbeState>(ex.get());
  // Counts both tasks before either is spawned, so the first one to end cannot bring the count to
  // zero early.
  state->running = 2;
  ctx::Spawn(probe_ctx, ex, handler->Dispatch(probe_ctx, transport::Link{request_reader, response_writer}),
             [state](std::exception_ptr e) {
               if (e) newError("probe dispatch ended unexpectedly").AtError().WriteToLog();
               state->TaskEnded();
             });
  const auto start = Clock::now();
  // Only creates the coroutine; its body does not run until it is spawned, after the clock has
  // started.
  auto exchange = target.tls ? TLSExchange(conn, target.host, content) : ClearExchange(conn, content);
  ctx::Spawn(probe_ctx, ex, std::move(exchange), [state](std::exception_ptr e, Result<void> r) {
    if (e) {
      newError("probe ended unexpectedly").AtError().WriteToLog();
    } else if (!r) {
      common::errors::WriteToLog(r.error());
    }
    // Set before the timer is cancelled, because the measuring coroutine reads it as soon as its
    // wait ends. An exception or a failed result both count as false.
    state->answered = !e && r.has_value();
    state->timer.cancel();
    state->TaskEnded();
  });

  state->timer.expires_after(timeout);
  // The wait's error code is ignored: expiry, a finished exchange and a cancelled caller all
  // resume here, and `answered` tells them apart.
  co_await state->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  std::chrono::nanoseconds result = timeout;
  // With a timeout of 5 s, a byte after 120 ms gives about 120 ms, while a refusal after 40 ms
  // still gives 5 s. The minimum covers a byte that arrives just as the timer expires.
  if (state->answered.value_or(false)) result = std::min<std::chrono::nanoseconds>(Clock::now() - start, timeout);
  // Logged only when the time really ran out: a failed exchange has already logged its own error,
  // and a caller that cancelled is not a slow target.
  if (!state->answered && !c.Done()) {
    newError("no probe response within ", corvane::flag::FormatDuration(timeout)).AtInfo().WriteToLog();
  }

  // The result is fixed by now, so the cleanup does not count towards it. Cancelling and then
  // closing both pipes lets tasks blocked on a read or write finish, which WaitTasks relies on.
  cancel();
  (void)response_writer->Close();
  request_reader->Interrupt();
  (void)conn->Close();
  co_await WaitTasks(state);
  co_return result;
}

namespace {
corvane::exec::Loop& TheMeasureLoop() {
  // The loop is allocated once and never deleted, so no destructor stops its thread at exit.
  static corvane::exec::Loop* loop = [] {
    auto* l = new corvane::exec::Loop("measure");
    l->Start();
    return l;
  }();
  return *loop;
}
}  // namespace

corvane::exec::SerialExecutor MeasureLoop() { return TheMeasureLoop().executor(); }
// Asking this also creates and starts the loop if nothing has used it yet.
bool OnMeasureLoop() { return TheMeasureLoop().RunningInThisThread(); }

}  // namespace ondrix::app::measure
