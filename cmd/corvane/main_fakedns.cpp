// The fake DNS module: its four options and the post-parse action that creates and starts the
// process's fake DNS (second in the post-parse list, after the DNS cache).
#include "cmd/corvane/registry.h"
#include "common/dns/fakedns/fakedns.h"
#include "common/log/log.h"

namespace corvane::cmd {
namespace {

void startFakeDns() {
  using dns::fakedns::fakeDns;
  if (!*args.EnableFakeDns) {
    fakeDns.reset();
    return;
  }
  auto created = dns::fakedns::NewSimpleFakeDns(*args.FakeDnsMinIP, *args.FakeDnsMaxIP, *args.FakeDnsCacheDir);
  if (!created) {
    // Without a usable range fake DNS would answer with addresses nobody maps back: stop here.
    switch (created.error().code()) {
      case dns::fakedns::kBadMinimum:
        log::Fatalf("Invalid Fake DNS range: fakeDnsMinIP \"{}\" is not an IP address", *args.FakeDnsMinIP);
      case dns::fakedns::kBadMaximum:
        log::Fatalf("Invalid Fake DNS range: fakeDnsMaxIP \"{}\" is not an IP address", *args.FakeDnsMaxIP);
      default:
        log::Fatalf("Invalid Fake DNS range: fakeDnsMinIP {} is above fakeDnsMaxIP {}", *args.FakeDnsMinIP,
                    *args.FakeDnsMaxIP);
    }
  }
  fakeDns = *created;
  if (auto started = fakeDns->Start(); !started) {
    log::Errorf("Error starting Fake DNS: {}", started.error().text());
  }
}

void registerFakeDns() {
  args.EnableFakeDns = commandLine().Bool("fakeDns", false, "Enable Fake DNS");
  args.FakeDnsMinIP = commandLine().String("fakeDnsMinIP", "172.30.0.0", "Minimum fake IP used by Fake DNS");
  args.FakeDnsMaxIP = commandLine().String("fakeDnsMaxIP", "172.30.16.255", "Maximum fake IP used by Fake DNS");
  args.FakeDnsCacheDir = commandLine().String("fakeDnsCacheDir", "", "Cache directory used by Fake DNS");
  postFlagsInitFn.push_back(startFakeDns);
}

const ModuleRegistrar registrar(kFakeDnsModule, "fake dns", registerFakeDns);

}  // namespace
}  // namespace corvane::cmd
