/*
 * A static registrar object hands over a fake ondrix module, whose function logs its name, adds a
 * shared flag and two of its own, and installs an empty handler.
 */
#include "cmd/corvane/registry.h"
#include "cmd/corvane/testdata/fake_modules.h"

namespace corvane::cmd {
namespace {

void registerOndrix() {
  testing::registrationLog().push_back("ondrix");
  args.addFlag(cmdFlagUdpTimeout);
  args.OConfig = commandLine().String("oconfig", "config.json", "Config file for ondrix");
  args.SniffingType = commandLine().String("sniffingType", "http,tls", "Enable domain sniffing");
  handlerCreater["ondrix"] = [] {};
}

const ModuleRegistrar registrar(kOndrixModule, "ondrix", registerOndrix);

}  // namespace
}  // namespace corvane::cmd
