// corvane's entry point: runs the start-up sequence.
//
// The feature modules (main_*.cpp beside this file) are never named here: they register their
// options and actions through the registry, and start-up only runs what the registry holds.
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "cmd/corvane/registry.h"
#include "cmd/corvane/startup.h"
#include "cmd/corvane/version.h"
#include "common/log/log.h"

int main(int argc, char** argv) {
  using namespace corvane;
  using namespace corvane::cmd;

  // What program initialisation does: every feature module registers, in the fixed order.
  RegisterModules();

  registerCoreFlags();
  commandLine().ParseOrExit(argc, argv);

  if (*args.Version) {
    fmt::print("{}\n", version());
    return 0;
  }

  for (const auto& action : postFlagsInitFn) action();

  auto level = parseLogLevel(*args.LogLevel);
  if (!level) {
    log::WriteLine(level.error().text());
    return 2;
  }
  log::SetLevel(*level);

  // TEMPORARY until the TUN device, the stack and the packet pump land: start-up stops here.
  log::Fatalf("corvane: start-up ends after the log level; the daemon's run loop is not built yet");
}
