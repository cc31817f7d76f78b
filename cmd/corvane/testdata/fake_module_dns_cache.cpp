/*
 * A static registrar object hands over a fake DNS cache module, whose function logs its name, adds
 * one flag and queues a second log entry.
 */
#include "cmd/corvane/registry.h"
#include "cmd/corvane/testdata/fake_modules.h"

namespace corvane::cmd {
namespace {

void registerDnsCache() {
  testing::registrationLog().push_back("dns cache");
  args.DisableDnsCache = commandLine().Bool("disableDNSCache", false, "Disable DNS cache");
  postFlagsInitFn.push_back([] { testing::postParseLog().push_back("dns cache"); });
}

const ModuleRegistrar registrar(kDnsCacheModule, "dns cache", registerDnsCache);

}  // namespace
}  // namespace corvane::cmd
