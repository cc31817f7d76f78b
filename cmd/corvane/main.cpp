// corvane's entry point: runs the start-up sequence, then waits for a termination signal.
//
// The feature modules (main_*.cpp beside this file) are never named here: they register their
// options and actions through the registry, and start-up only runs what the registry holds.
//
// The TUN device, the stack handle, the filter and the packet pump live until the process ends:
// the pump and the stack's threads keep running while the process exits, so the exit skips the
// destructors of static objects (which those threads may still be using), as a fatal exit does.
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "cmd/corvane/registry.h"
#include "cmd/corvane/startup.h"
#include "cmd/corvane/version.h"
#include "common/log/log.h"
#include "core/lwip.h"
#include "core/memory_return.h"
#include "filter/drop_counter.h"
#include "tun/tun.h"

namespace {

[[noreturn]] void exitNow(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace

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

  auto dns = splitDnsList(*args.TunDns);
  auto opened = tun::OpenTunDevice(*args.TunName, *args.TunAddr, *args.TunGw, *args.TunMask, dns, tunOffloadRequest());
  if (!opened) log::Fatalf("failed to open tun device: {}", opened.error().text());
  // Never destroyed (see the header comment): the pump and the output function use them to the end.
  tun::TunDevice& dev = *opened->release();
  log::Debugf("TUN offload: {}", dev.Offload().Describe());

  // Before the stack's timer thread, the first thread of the process, so that every thread
  // inherits the blocked signals and only the wait below takes them.
  if (auto subscribed = subscribeTerminationSignals(); !subscribed) {
    log::Fatalf("{}", subscribed.error().text());
  }

  auto created = core::NewLWIPStack();
  if (!created) {
    log::WriteLine(created.error().text());
    exitNow(2);
  }
  auto* stack = new std::shared_ptr<core::LWIPStack>(std::move(*created));
  // The stack's timers on the stack loop too, beside every other stack callback.
  (*stack)->RunTimersOn(stackLoop().executor());
  // Ended flows' memory back to the system (glibc keeps it in its arenas otherwise).
  core::StartMemoryReturn(stackLoop().executor());
  auto* stackSide = new stackWriter(**stack);
  auto* tunSide = new tunWriter(dev);

  if (*args.RelayICMP) {
    if (auto checked = checkSendThrough(dev.Name(), *args.SendThrough); !checked) {
      log::Fatalf("{}", checked.error().text());
    }
  }
  filter::PacketWriter* writer = stackSide;
  if (auto chosen = chooseFilter(*stackSide, *tunSide, *args.RelayICMP, *args.DelayICMP, *args.SendThrough)) {
    writer = chosen.release();
  }

  if (auto handlers = setUpHandlers(); !handlers) log::Fatalf("{}", handlers.error().text());

  core::RegisterOutputFn([&dev](std::span<const std::byte> packet) { return dev.Write(packet); });
  registerSegmentOutput(dev);

  auto* drops = new filter::DropCounter;
  try {
    std::thread([&dev, writer, drops] {
      // This thread becomes the stack loop's.
      if (auto pumped = pumpPackets(stackLoop(), dev, *writer, *drops); !pumped) {
        log::Fatalf("copying data failed: {}", pumped.error().text());
      }
    }).detach();
  } catch (const std::system_error& e) {
    log::Fatalf("cannot start the packet pump: {}", e.what());
  }

  log::Infof("Running corvane");

  const int signo = waitForSignal();
  log::Debugf("received signal {}, stopping ({} refused packets dropped)", signo, drops->total());
  stop();
  exitNow(0);
}
