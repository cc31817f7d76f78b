/*
 * A static registrar object hands over a fake module for fake DNS, whose function logs its name,
 * adds four flags and queues an action.
 */
#include "cmd/corvane/registry.h"
#include "cmd/corvane/testdata/fake_modules.h"

namespace corvane::cmd {
namespace {

void registerFakeDns() {
  testing::registrationLog().push_back("fake dns");
  args.EnableFakeDns = commandLine().Bool("fakeDns", false, "Enable Fake DNS");
  args.FakeDnsMinIP = commandLine().String("fakeDnsMinIP", "172.30.0.0", "Minimum fake IP used by Fake DNS");
  args.FakeDnsMaxIP = commandLine().String("fakeDnsMaxIP", "172.30.16.255", "Maximum fake IP used by Fake DNS");
  args.FakeDnsCacheDir = commandLine().String("fakeDnsCacheDir", "", "Cache directory used by Fake DNS");
  // Logs to the other list, so registration and the later run of this action can be told apart.
  postFlagsInitFn.push_back([] { testing::postParseLog().push_back("fake dns"); });
}

const ModuleRegistrar registrar(kFakeDnsModule, "fake dns", registerFakeDns);

}  // namespace
}  // namespace corvane::cmd
