// The DNS fallback module: the "dnsFallback" option and the "dnsfallback" handler set-up action,
// which puts the DNS fallback handler in place of whatever UDP handler was registered.
#include "cmd/corvane/registry.h"
#include "proxy/dnsfallback/udp_handler.h"

namespace corvane::cmd {
namespace {

void registerDnsFallback() {
  args.DnsFallback =
      commandLine().Bool("dnsFallback", false, "Enable DNS fallback over TCP (overrides the UDP proxy handler).");
  handlerCreater["dnsfallback"] = [] {
    // Its Connect coroutines run on the stack loop, like every flow handler's.
    proxy::dnsfallback::RegisterDnsFallback(stackLoop().executor());
  };
}

const ModuleRegistrar registrar(kDnsFallbackModule, "dns fallback", registerDnsFallback);

}  // namespace
}  // namespace corvane::cmd
