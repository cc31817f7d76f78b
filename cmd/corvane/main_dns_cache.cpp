// The DNS cache module: the "disableDNSCache" option and the post-parse action that fills the
// process's `dnsCache` slot (first in the post-parse list).
#include "cmd/corvane/registry.h"
#include "common/dns/cache/dns_cache.h"

namespace corvane::cmd {
namespace {

void registerDnsCache() {
  args.DisableDnsCache = commandLine().Bool("disableDNSCache", false, "Disable DNS cache");
  postFlagsInitFn.push_back([] {
    if (*args.DisableDnsCache) {
      dns::cache::dnsCache.reset();
    } else {
      dns::cache::dnsCache = std::make_shared<dns::cache::simpleDnsCache>();
    }
  });
}

const ModuleRegistrar registrar(kDnsCacheModule, "dns cache", registerDnsCache);

}  // namespace
}  // namespace corvane::cmd
