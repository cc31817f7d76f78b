// The DNS fallback module: the "dnsFallback" option and the "dnsfallback" handler set-up action,
// which puts the DNS fallback handler in place of whatever UDP handler was registered.
#include <boost/asio/system_executor.hpp>

#include "cmd/corvane/registry.h"
#include "proxy/dnsfallback/udp_handler.h"

namespace corvane::cmd {
namespace {

void registerDnsFallback() {
  args.DnsFallback = commandLine().Bool(
      "dnsFallback", false, "Enable DNS fallback over TCP (overrides the UDP proxy handler).");
  handlerCreater["dnsfallback"] = [] {
    // The handler's Connect finishes without waiting for anything, so it needs no executor of
    // its own: the system executor serves when no engine (and so no engine io_context) runs.
    proxy::dnsfallback::RegisterDnsFallback(boost::asio::system_executor());
  };
}

const ModuleRegistrar registrar(kDnsFallbackModule, "dns fallback", registerDnsFallback);

}  // namespace
}  // namespace corvane::cmd
