// Test harness: a real engine instance (dispatcher, outbound manager, the configured outbounds)
// with one stack loop that runs the test's coroutines and one engine loop, plus loopback echo
// servers and a capture of the engine's log.
#pragma once

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <boost/json.hpp>

#include <chrono>
#include <thread>

#include "common/exec/exec.h"
#include "common/stats/simple_session_stater.h"
#include "engine/app/dispatcher/default_dispatcher.h"
#include "engine/app/dispatcher/config.pb.h"
#include "engine/app/proxyman/config.pb.h"
#include "engine/common/errors/errors.h"
#include "engine/common/serial/typed_message.h"
#include "engine/config.pb.h"
#include "engine/dial.h"
#include "engine/instance.h"

namespace ondrix::testing {

namespace asio = boost::asio;

// A view, not a copy: the characters must outlive the returned span.
inline std::span<const std::byte> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

// Collects the text of every engine log message while alive.
class LogCapture {
 public:
  // The lines and the sink are shared by the whole process, so only one capture can be in use at a
  // time: a second one would clear the first one's lines, and whichever ends first would stop the
  // logging for both.
  LogCapture() {
    std::lock_guard lock(mu());
    lines().clear();
    common::errors::SetLogSink(&Sink);
  }
  ~LogCapture() { common::errors::SetLogSink(nullptr); }
  bool Contains(std::string_view text) const { return Count(text) > 0; }
  // Counts messages that contain the text, not occurrences: a message holding it twice adds one.
  size_t Count(std::string_view text) const {
    std::lock_guard lock(mu());
    size_t n = 0;
    for (const auto& l : lines()) n += l.find(text) != std::string::npos;
    return n;
  }
  std::string All() const {
    std::lock_guard lock(mu());
    std::string out;
    for (const auto& l : lines()) out += l + "\n";
    return out;
  }

 private:
  // The mutex and the lines are function-local statics so that the static Sink can reach them
  // without an object.
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> v;
    return v;
  }
  // May run on a loop's thread while the test reads, hence the lock here and in the readers.
  static void Sink(corvane::Severity s, const corvane::Error& e) {
    std::lock_guard lock(mu());
    lines().push_back("[" + common::errors::SeverityName(s) + "] " + e.text());
  }
};

// Without a sender message the sender settings stay unset.
inline ::ondrix::core::OutboundHandlerConfig Outbound(const std::string& tag, const google::protobuf::Message& proxy,
                                                      const google::protobuf::Message* sender = nullptr) {
  ::ondrix::core::OutboundHandlerConfig o;
  o.set_tag(tag);
  *o.mutable_proxy_settings() = common::serial::ToTypedMessage(proxy);
  if (sender) *o.mutable_sender_settings() = common::serial::ToTypedMessage(*sender);
  return o;
}

// The smallest configuration used here: the dispatcher and outbound manager apps, then the
// outbounds in the order given.
inline ::ondrix::core::Config EngineConfig(const std::vector<::ondrix::core::OutboundHandlerConfig>& outbounds) {
  ::ondrix::core::Config config;
  *config.add_app() = common::serial::ToTypedMessage(::ondrix::core::app::dispatcher::Config{});
  *config.add_app() = common::serial::ToTypedMessage(::ondrix::core::app::proxyman::OutboundConfig{});
  for (const auto& o : outbounds) *config.add_outbound() = o;
  return config;
}

class Engine {
 public:
  // Starts the stack loop, then builds the instance and hands it the engine loops. A refused
  // configuration does not throw: the text goes to error() and ok() turns false, so a test should
  // check ok() before it calls instance().
  explicit Engine(const ::ondrix::core::Config& config, std::size_t engine_loops = 1) {
    stack_.Start();
    loops_ = std::make_shared<corvane::exec::EngineLoops>(engine_loops, stack_.executor());
    auto made = New(config);
    if (!made) {
      error_ = made.error().text();
      return;
    }
    instance_ = *made;
    instance_->SetEngineLoops(loops_);
  }
  // Lets the flows still ending finish first (bounded): a coroutine still waiting when its loop
  // stops would never be destroyed.
  ~Engine() {
    // A refused configuration leaves no instance, and WaitIdle would dereference it.
    if (instance_) WaitIdle();
    // Set before the configuration was tried, so it is there even when that failed.
    loops_->Stop();
    stack_.Stop();
  }
  // Waits (at most 5 s) until no dispatched flow is active.
  bool WaitIdle() {
    auto d = std::dynamic_pointer_cast<app::dispatcher::DefaultDispatcher>(
        instance_->GetFeature<features::routing::Dispatcher>());
    auto stater = d ? std::dynamic_pointer_cast<corvane::stats::simpleSessionStater>(d->Stater()) : nullptr;
    // Without session statistics there is nothing to poll, so the call reports idle at once.
    if (!stater) return true;
    // 500 polls with 10 ms sleeps make the five-second bound, a little more with the time spent
    // parsing.
    for (int i = 0; i < 500; ++i) {
      auto page = boost::json::parse(stater->JSONPage()).as_object();
      const auto& active = page["activeSessions"];
      // A page with no list of active sessions counts as idle, as an empty list does.
      if (!active.is_array() || active.as_array().empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  bool ok() const { return instance_ != nullptr; }
  const std::string& error() const { return error_; }
  Instance& instance() { return *instance_; }
  corvane::exec::SerialExecutor executor() { return stack_.executor(); }

  // Runs `task` on the stack loop and waits for its result.
  template <class T>
  T Run(asio::awaitable<T> task) {
    // Lives in this frame and is captured by reference, which works because get() below holds the
    // frame until the result is set. Calling Run from the stack loop itself would deadlock: the
    // loop would wait for work only it can do.
    std::promise<T> done;
    auto fut = done.get_future();
    asio::co_spawn(stack_.context(), std::move(task), [&done](std::exception_ptr e, T v) {
      if (e) {
        // get() rethrows this, so an exception in the coroutine surfaces in the calling test.
        done.set_exception(e);
      } else {
        done.set_value(std::move(v));
      }
    });
    return fut.get();
  }

 private:
  corvane::exec::Loop stack_{"test-stack"};
  std::shared_ptr<corvane::exec::EngineLoops> loops_;
  std::shared_ptr<Instance> instance_;
  std::string error_;
};

// A TCP echo server on 127.0.0.1 (or the given address), port chosen by the kernel; it echoes
// until the client half-closes, then closes.
class TCPEcho {
 public:
  explicit TCPEcho(asio::ip::address addr = asio::ip::address_v4::loopback())
      : acceptor_(loop_.context(), asio::ip::tcp::endpoint(addr, 0)) {
    // Queued before the loop's thread starts, so the acceptor is already waiting when the loop
    // first runs.
    asio::co_spawn(loop_.context(), Accept(), asio::detached);
    loop_.Start();
  }
  ~TCPEcho() { loop_.Stop(); }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int accepted() const { return accepted_; }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Counted before the echo starts, so a client that has its bytes back is already included.
      // Atomic, because the test reads it from another thread.
      ++accepted_;
      asio::co_spawn(loop_.context(), Echo(std::move(s)), asio::detached);
    }
  }
  static asio::awaitable<void> Echo(asio::ip::tcp::socket s) {
    char data[16384];
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
      // Bytes are echoed before the error is looked at, so data that arrived along with an error
      // is still returned.
      if (n > 0) {
        auto [wec, wn] = co_await asio::async_write(s, asio::buffer(data, n), asio::as_tuple(asio::use_awaitable));
        if (wec) co_return;
      }
      if (ec) break;
    }
    boost::system::error_code ignored;
    // Reached when reading ends, normally by the client's half-close. The socket is owned by this
    // coroutine and closes when it returns.
    s.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  }
  // Declared before the acceptor, which is built on its context and so must be destroyed first.
  corvane::exec::Loop loop_{"tcp-echo"};
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<int> accepted_{0};
};

// A UDP echo server: every datagram goes back to its sender, prefixed with `prefix`.
class UDPEcho {
 public:
  explicit UDPEcho(std::string prefix = "", asio::ip::address addr = asio::ip::address_v4::loopback())
      : prefix_(std::move(prefix)), socket_(loop_.context(), asio::ip::udp::endpoint(addr, 0)) {
    asio::co_spawn(loop_.context(), Serve(), asio::detached);
    loop_.Start();
  }
  ~UDPEcho() { loop_.Stop(); }
  uint16_t port() const { return socket_.local_endpoint().port(); }
  asio::ip::udp::endpoint endpoint() const { return socket_.local_endpoint(); }
  // A copy taken under the lock, one entry per datagram in order of arrival, so a client that
  // sends twice appears twice.
  std::vector<asio::ip::udp::endpoint> Senders() {
    std::lock_guard lock(mu_);
    return senders_;
  }

 private:
  asio::awaitable<void> Serve() {
    // Larger than any UDP payload, so no datagram is cut.
    char data[65536];
    for (;;) {
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(data), from, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      {
        std::lock_guard lock(mu_);
        // Recorded before the reply goes out: a client that has its echo will find itself in
        // Senders().
        senders_.push_back(from);
      }
      // With prefix "a:" the datagram "hi" comes back as "a:hi"; an empty datagram comes back as
      // the prefix alone.
      std::string reply = prefix_ + std::string(data, n);
      // The result is dropped, so a failed send costs one reply and the server goes on.
      co_await socket_.async_send_to(asio::buffer(reply), from, asio::as_tuple(asio::use_awaitable));
    }
  }
  std::string prefix_;
  corvane::exec::Loop loop_{"udp-echo"};
  asio::ip::udp::socket socket_;
  std::mutex mu_;
  std::vector<asio::ip::udp::endpoint> senders_;
};

}  // namespace ondrix::testing
