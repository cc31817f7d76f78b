// Test support: a UDP name server on loopback whose answers the test scripts, and a sink that
// keeps the DNS statistics records. Only tests include this.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/dns/message.h"
#include "common/exec/exec.h"
#include "common/stats/proxy_record.h"
#include "engine/app/dns/config.pb.h"
#include "engine/common/net/address.h"
#include "engine/features/dns/client.h"

namespace ondrix::app::dns::testing {

namespace wire = corvane::dns;

// Appends a UDP name server at `address`:`port` whose prioritized domains are `prioritized`.
inline ::ondrix::core::app::dns::NameServer* AddServer(::ondrix::core::app::dns::Config& c, const std::string& address,
                                                       uint16_t port, std::vector<std::string> prioritized = {}) {
  auto* ns = c.add_name_server();
  ns->mutable_address()->set_network(::ondrix::core::common::net::UDP);
  *ns->mutable_address()->mutable_address() = common::net::NewIPOrDomain(common::net::ParseAddress(address));
  ns->mutable_address()->set_port(port);
  for (auto& d : prioritized) {
    auto* p = ns->add_prioritized_domain();
    p->set_type(::ondrix::core::app::dns::Subdomain);
    p->set_domain(d);
  }
  return ns;
}

// A lookup's result as the tests compare it: the addresses joined with ",", or "error: <text>".
inline std::string Text(const corvane::Result<features::dns::IPList>& r) {
  if (!r) return "error: " + r.error().text();
  std::string out;
  for (const auto& a : *r) out += (out.empty() ? "" : ",") + a.String();
  return out;
}

struct Received {
  wire::Message query;
  std::vector<std::byte> bytes;
  boost::asio::ip::udp::endpoint from;
};

// Answers on its own port; `spoof()` is a second socket on another port of the same address,
// from which a test sends what an off-path host would.
class ScriptedServer {
 public:
  using Handler = std::function<void(ScriptedServer&, const Received&)>;
  explicit ScriptedServer(Handler h = nullptr,
                          boost::asio::ip::udp::endpoint at = {boost::asio::ip::address_v4::loopback(), 0})
      : handler_(std::move(h)), socket_(loop_.context(), at), spoof_(loop_.context(), {at.address(), 0}) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    boost::system::error_code ec;
    socket_.send_to(boost::asio::buffer("x", 1), socket_.local_endpoint(), 0, ec);
    thread_.join();
  }
  uint16_t port() const { return socket_.local_endpoint().port(); }
  boost::asio::ip::udp::endpoint endpoint() const { return socket_.local_endpoint(); }
  void SetHandler(Handler h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }
  std::vector<Received> Queries() {
    std::lock_guard lock(mu_);
    return received_;
  }
  void Send(const std::vector<std::byte>& msg, const boost::asio::ip::udp::endpoint& to) {
    boost::system::error_code ec;
    socket_.send_to(boost::asio::buffer(msg.data(), msg.size()), to, 0, ec);
  }
  void SendFromOtherPort(const std::vector<std::byte>& msg, const boost::asio::ip::udp::endpoint& to) {
    boost::system::error_code ec;
    spoof_.send_to(boost::asio::buffer(msg.data(), msg.size()), to, 0, ec);
  }

  // The reply to `q` with the given answers (empty: none) and response code.
  static wire::Message ReplyTo(const wire::Message& q, std::vector<wire::Record> answers = {}, uint8_t rcode = 0) {
    wire::Message m;
    m.header.id = q.header.id;
    m.header.flags = wire::Header::kQR | wire::Header::kRD | wire::Header::kRA;
    m.header.set_rcode(rcode);
    m.questions = q.questions;
    m.answers = std::move(answers);
    return m;
  }
  static std::vector<std::byte> Encode(const wire::Message& m) { return wire::EncodeMessage(m).value(); }

 private:
  void Serve() {
    std::vector<std::byte> buf(65536);
    while (!stop_) {
      boost::asio::ip::udp::endpoint from;
      boost::system::error_code ec;
      size_t n = socket_.receive_from(boost::asio::buffer(buf.data(), buf.size()), from, 0, ec);
      if (ec || stop_) continue;
      Received r;
      r.bytes.assign(buf.begin(), buf.begin() + static_cast<long>(n));
      r.from = from;
      auto m = wire::DecodeMessage(r.bytes);
      if (!m) continue;
      r.query = std::move(*m);
      Handler h;
      {
        std::lock_guard lock(mu_);
        received_.push_back(r);
        h = handler_;
      }
      if (h) h(*this, r);
    }
  }

  Handler handler_;
  corvane::exec::Loop loop_{"scripted-dns"};  // its context only owns the sockets
  boost::asio::ip::udp::socket socket_;
  boost::asio::ip::udp::socket spoof_;
  std::mutex mu_;
  std::vector<Received> received_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Logged {
  std::string target, tag, request, response;
  int32_t record_type = 0, query_type = 0, num_ips = 0;
};

class RecordSink final : public corvane::stats::DBService {
 public:
  corvane::Result<void> InsertProxyLog(std::string_view target, std::string_view tag, std::int64_t, std::int64_t,
                                       std::int64_t, std::int64_t, std::int32_t record_type,
                                       std::int32_t dns_query_type, std::string_view dns_request,
                                       std::string_view dns_response, std::int32_t dns_num_ips) override {
    std::lock_guard lock(mu_);
    logged_.push_back(Logged{std::string(target), std::string(tag), std::string(dns_request), std::string(dns_response),
                             record_type, dns_query_type, dns_num_ips});
    return corvane::Ok();
  }
  // Waits (at most 2 s) for at least n records.
  std::vector<Logged> WaitFor(size_t n) {
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lock(mu_);
        if (logged_.size() >= n) return logged_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard lock(mu_);
    return logged_;
  }

 private:
  std::mutex mu_;
  std::vector<Logged> logged_;
};

}  // namespace ondrix::app::dns::testing
