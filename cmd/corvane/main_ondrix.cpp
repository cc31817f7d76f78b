// The engine module: the "oconfig" and "sniffingType" options (and the deferred "udpTimeout")
// and the "ondrix" handler set-up action, which starts the proxy engine from its configuration
// document and registers the engine's TCP and UDP flow handlers with the stack bridge.
//
// Runs on the main thread during start-up, before packets flow; every failure here is fatal,
// and nothing of the engine is left running when the process exits.
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <fstream>
#include <iterator>
#include <sstream>

#include "cmd/corvane/registry.h"
#include "common/dns/fakedns/fakedns.h"
#include "common/log/log.h"
#include "core/buffer_pool.h"
#include "core/tcp_conn.h"
#include "core/udp_conn.h"
#include "engine/common/buf/pool.h"
#include "engine/instance.h"
#include "engine/transport/internet/system_dialer.h"
#include "proxy/ondrix/sniffing.h"
#include "proxy/ondrix/tcp_handler.h"
#include "proxy/ondrix/udp_handler.h"

namespace corvane::cmd {
namespace {

namespace asio = boost::asio;

// Whether `ip` is an address of this host: only such an address can be a socket's source.
bool IsLocalAddress(const asio::ip::address& ip) {
  asio::io_context io;
  asio::ip::udp::socket s(io);
  boost::system::error_code ec;
  s.open(ip.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), ec);
  if (ec) return false;
  s.bind(asio::ip::udp::endpoint(ip, 0), ec);
  return !ec;
}

void applySendThrough(const std::string& text) {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(text, ec);
  if (ec) return;
  if (!IsLocalAddress(ip)) {
    // Binding every outgoing socket to a foreign address would fail every flow.
    log::Warnf("sendThrough {} is not an address of this host: outgoing connections are not bound to it", text);
    return;
  }
  ::ondrix::transport::internet::SetSendThroughIP(ip);
}

void startOndrix() {
  core::SetBufferPool(core::NewBufferPool(::ondrix::common::buf::GetPool(2048)->Size()));
  applySendThrough(*args.SendThrough);

  std::ifstream file(*args.OConfig, std::ios::binary);
  std::ostringstream bytes;
  if (!file || !(bytes << file.rdbuf()) || file.bad()) log::Fatalf("invalid oconfig file");

  if (*args.UdpTimeout <= flag::Duration::zero()) {
    log::Fatalf("invalid udpTimeout {}s: the UDP session time-out must be above zero",
                std::chrono::duration<double>(*args.UdpTimeout).count());
  }

  auto sniffing = proxy::ondrix::ParseSniffingType(*args.SniffingType);
  auto started = ::ondrix::StartInstance("json", bytes.str());
  if (!started) log::Fatalf("start O instance failed: {}", started.error().text());
  // Never destroyed: flows still running while the process exits use it.
  auto* instance = new std::shared_ptr<::ondrix::Instance>(std::move(*started));
  (*instance)->SetEngineLoops(std::make_shared<exec::EngineLoops>(::ondrix::EngineLoopCount(), stackLoop().executor()));

  auto fake = dns::fakedns::fakeDns;
  core::RegisterTCPConnHandler(std::make_shared<proxy::ondrix::tcpHandler>(*instance, sniffing, fake),
                               stackLoop().executor());
  core::RegisterUDPConnHandler(
      std::make_shared<proxy::ondrix::udpHandler>(
          *instance, sniffing, std::chrono::duration_cast<std::chrono::nanoseconds>(*args.UdpTimeout), fake),
      stackLoop().executor());
}

void registerOndrix() {
  args.addFlag(cmdFlagUdpTimeout);
  args.OConfig = commandLine().String("oconfig", "config.json", "Config file for ondrix");
  args.SniffingType = commandLine().String("sniffingType", "http,tls", "Enable domain sniffing");
  handlerCreater["ondrix"] = startOndrix;
}

const ModuleRegistrar registrar(kOndrixModule, "ondrix", registerOndrix);

}  // namespace
}  // namespace corvane::cmd
