/*
 * A static registrar object hands over a fake DNS fallback module, whose function logs its name,
 * adds one flag and installs an empty handler.
 */
#include "cmd/corvane/registry.h"
#include "cmd/corvane/testdata/fake_modules.h"

namespace corvane::cmd {
namespace {

void registerDnsFallback() {
  testing::registrationLog().push_back("dns fallback");
  args.DnsFallback =
      commandLine().Bool("dnsFallback", false, "Enable DNS fallback over TCP (overrides the UDP proxy handler).");
  handlerCreater["dnsfallback"] = [] {};
}

const ModuleRegistrar registrar(kDnsFallbackModule, "dns fallback", registerDnsFallback);

}  // namespace
}  // namespace corvane::cmd
