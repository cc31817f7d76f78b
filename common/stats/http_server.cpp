/*
 * Serves pages over HTTP with coroutines on one executor. Listen opens the socket, Start spawns
 * the accept loop, and each accepted connection runs its own Serve loop of read, respond and write
 * until an error, a timeout or a response that ends keep-alive. The connection set and the closed
 * flag are shared by these without a lock, so they may be touched only on the executor, which must
 * run on a single thread; Close therefore hands its work over to it. Running coroutines hold a
 * shared pointer to the server, which keeps it alive until they end.
 */
#include "common/stats/http_server.h"

#include <exception>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/log/log.h"
#include "common/stats/request_rules.h"

namespace corvane::stats {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Operations awaited with this token return their error code in a tuple instead of throwing, so
// timeouts and disconnects are handled inline.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// A coroutine of the server never throws by design; should one, it ends that connection only.
void LogEscape(std::exception_ptr e) {
  // A spawned coroutine's completion lands here even when it ended normally; the pointer is null
  // then.
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log::Warnf("stats page: {}", ex.what());
  } catch (...) {
    log::Warnf("stats page: unknown exception");
  }
}

Response PlainReply(unsigned status, unsigned version, std::string_view body, bool keep_alive = false) {
  Response res{static_cast<http::status>(status), version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = body;
  res.keep_alive(keep_alive);
  res.prepare_payload();
  return res;
}

// The answer to a request that could not be read; 0 when the connection just ends (closed,
// timed out, reset).
unsigned ReadFailureStatus(const beast::error_code& ec) {
  if (ec == http::error::header_limit) return 431;
  if (ec == http::error::body_limit) return 413;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return 0;
  // The remaining parser errors share one category and get 400. The limit errors belong to it too,
  // so they must be tested above; socket errors and timeouts fall through to 0.
  if (ec.category() == beast::error_code(http::error::bad_method).category()) return 400;
  return 0;
}

// The response to one well-formed request: the Host check, the page, the cross-origin headers.
Response Respond(const Request& req, std::uint16_t port, const PageHandler& pages) {
  const unsigned version = req.version();  // the parser takes 1.0 and 1.1 only
  if (req.count(http::field::host) > 1) return PlainReply(400, version, "400 Bad Request\n");
  auto target = ParseRequestTarget(req.target());
  if (!target) return PlainReply(400, version, "400 Bad Request\n");
  // An absolute-form target names the host itself, in place of the Host field.
  std::string_view host = target->authority ? *target->authority : std::string_view(req[http::field::host]);
  if (!HostAllowed(host, port)) return PlainReply(403, version, "403 Forbidden\n", req.keep_alive());

  Page page = pages(target->path);
  Response res{static_cast<http::status>(page.status), version};
  res.set(http::field::content_type, page.content_type);
  if (page.cross_origin) {
    res.set(http::field::access_control_allow_headers, "*");
    if (std::string_view origin = req[http::field::origin]; LoopbackOrigin(origin)) {
      res.set(http::field::access_control_allow_origin, origin);
    }
  }
  res.keep_alive(req.keep_alive());
  res.body() = std::move(page.body);
  res.prepare_payload();
  // HEAD reports the length its GET would have: a 1200-byte page is sent with Content-Length 1200
  // and no body. The size must be read before the body is cleared.
  if (req.method() == http::verb::head) {
    auto length = res.body().size();
    res.body().clear();
    res.content_length(length);
  }
  return res;
}

}  // namespace

struct StatsServer::Connection {
  explicit Connection(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
};

StatsServer::StatsServer(tcp::acceptor acceptor, PageHandler pages, ServerLimits limits)
    : acceptor_(std::move(acceptor)), pages_(std::move(pages)), limits_(limits) {
  beast::error_code ec;
  // Asking for port 0 lets the system choose one, so the real port is read back here; Respond
  // checks Host against it.
  local_ = acceptor_.local_endpoint(ec);
}

StatsServer::~StatsServer() = default;

Result<std::shared_ptr<StatsServer>> StatsServer::Listen(asio::any_io_executor ex, const tcp::endpoint& at,
                                                         PageHandler pages, ServerLimits limits) {
  tcp::acceptor acceptor(ex);
  beast::error_code ec;
  if (acceptor.open(at.protocol(), ec); !ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(ec.message(), ec.value());
  return std::make_shared<StatsServer>(std::move(acceptor), std::move(pages), limits);
}

void StatsServer::Start() {
  asio::co_spawn(
      acceptor_.get_executor(), [self = shared_from_this()] { return self->Accept(); }, LogEscape);
}

void StatsServer::Close() {
  asio::dispatch(acceptor_.get_executor(), [self = shared_from_this()] {
    self->closed_ = true;
    beast::error_code ec;
    self->acceptor_.close(ec);
    // Closing aborts each connection's pending operation; its coroutine then removes it.
    for (Connection* c : self->connections_) c->stream.close();
  });
}

asio::awaitable<void> StatsServer::Accept() {
  auto self = shared_from_this();
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(kAsTuple);
    // An accept may have succeeded just before Close ran, so the flag is tested as well as the
    // error.
    if (closed_ || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors or memory: pause instead of spinning on the failing accept.
      asio::steady_timer pause(acceptor_.get_executor(), 100ms);
      co_await pause.async_wait(kAsTuple);
      continue;
    }
    if (connections_.size() >= limits_.connections) {
      beast::error_code ignored;
      socket.close(ignored);
      continue;
    }
    // Counted from the accept on, so a burst of accepts cannot pass the limit before the
    // connections' coroutines first run.
    auto conn = std::make_unique<Connection>(std::move(socket));
    connections_.insert(conn.get());
    asio::co_spawn(acceptor_.get_executor(), Serve(std::move(conn)), LogEscape);
  }
}

asio::awaitable<void> StatsServer::Serve(std::unique_ptr<Connection> conn) {
  auto self = shared_from_this();
  // Locals are destroyed in reverse order and before the parameter conn, so the raw pointer leaves
  // the set while both the server and the Connection still exist, whichever way the coroutine
  // returns.
  struct Unlist {
    StatsServer* server;
    Connection* conn;
    ~Unlist() { server->connections_.erase(conn); }
  } unlist{this, conn.get()};
  if (closed_) co_return;

  beast::tcp_stream& stream = conn->stream;
  // Kept across requests, because a read may also take in the start of the next pipelined one.
  // With the default limits it may grow to 8 + 64 + 64 = 136 KiB.
  beast::flat_buffer buffer(limits_.head + limits_.body + 64 * 1024);
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits_.head));
    parser.body_limit(limits_.body);
    // The deadline covers the whole request and is not renewed by arriving bytes, so a client
    // sending one byte at a time is still cut off.
    stream.expires_after(limits_.idle);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kAsTuple);
    if (ec) {
      if (unsigned status = ReadFailureStatus(ec)) {
        std::string text = fmt::format("{} {}\n", status, http::obsolete_reason(static_cast<http::status>(status)));
        // No complete request was read, so its version is not relied on; 11 stands for HTTP/1.1.
        Response res = PlainReply(status, 11, text);
        stream.expires_after(limits_.idle);
        co_await http::async_write(stream, res, kAsTuple);
      }
      break;
    }
    const Request& req = parser.get();
    Response res = Respond(req, local_.port(), pages_);
    stream.expires_after(limits_.idle);
    auto [wec, wn] = co_await http::async_write(stream, res, kAsTuple);
    if (wec || !res.keep_alive()) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace corvane::stats
