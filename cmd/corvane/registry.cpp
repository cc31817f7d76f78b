/*
 * Keeps the process-wide start-up tables and turns modules declared during static initialisation
 * into registrations made later. Each ModuleRegistrar constructor appends to a function-local
 * list; RegisterModules() sorts a copy of it and runs the functions, which fill `args` and the
 * tables defined here. A deferred option travels from addFlag through flagCreaters to the parser.
 */
#include "cmd/corvane/registry.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "common/log/log.h"

namespace corvane::cmd {

using namespace std::chrono_literals;

CmdArgs args;

flag::FlagSet& commandLine() {
  static flag::FlagSet* set = new flag::FlagSet("corvane");  // never destroyed: cells outlive main
  return *set;
}

exec::Loop& stackLoop() {
  static exec::Loop* loop = new exec::Loop("stack");
  return *loop;
}

std::map<cmdFlag, std::function<void()>> flagCreaters = {
    {cmdFlagProxyServer,
     [] {
       // The cell pointer doubles as the "already registered" mark, so a repeated request leaves
       // the parser untouched.
       if (args.ProxyServer != nullptr) return;
       args.ProxyServer = commandLine().String("proxyServer", "1.2.3.4:1087", "Proxy server address");
     }},
    {cmdFlagUdpTimeout,
     [] {
       if (args.UdpTimeout != nullptr) return;
       args.UdpTimeout = commandLine().DurationVar("udpTimeout", 60s, "UDP session timeout");
     }},
};

std::map<std::string, std::function<void()>, std::less<>> handlerCreater;
std::vector<std::function<void()>> postFlagsInitFn;

void CmdArgs::addFlag(cmdFlag flag) {
  auto it = flagCreaters.find(flag);
  if (it == flagCreaters.end()) log::Fatalf("unsupported flag");
  // Relies on Fatalf ending the process above: for an unknown key `it` is the end iterator and
  // must not be dereferenced.
  it->second();
}

namespace {

// Function-local so that registrars in any file, constructed in any order, find it ready.
std::vector<ModuleEntry>& declaredModules() {
  static std::vector<ModuleEntry> modules;
  return modules;
}

}  // namespace

ModuleRegistrar::ModuleRegistrar(int order, std::string_view name, void (*register_fn)()) {
  declaredModules().push_back({order, name, register_fn});
}

Result<std::vector<ModuleEntry>> orderModules(std::vector<ModuleEntry> modules) {
  std::sort(modules.begin(), modules.end(),
            [](const ModuleEntry& a, const ModuleEntry& b) { return a.order < b.order; });
  // Sorting puts equal keys side by side, so comparing neighbours is enough: 300, 100, 300 becomes
  // 100, 300, 300 and fails at i = 2.
  for (std::size_t i = 1; i < modules.size(); ++i) {
    if (modules[i].order == modules[i - 1].order) {
      return Fail(fmt::format("modules \"{}\" and \"{}\" share the order key {}", modules[i - 1].name, modules[i].name,
                              modules[i].order));
    }
  }
  return modules;
}

const std::vector<ModuleEntry>& RegisterModules() {
  // The static's initialiser runs on the first call only; later calls return the stored list. A
  // registration function must not call RegisterModules() itself, since re-entering this
  // initialisation is undefined.
  static const std::vector<ModuleEntry> ran = [] {
    auto ordered = orderModules(declaredModules());
    if (!ordered) log::Fatalf("{}", ordered.error().text());
    // Reached only after the key check, so a clash stops start-up before any module has
    // registered.
    for (const ModuleEntry& m : *ordered) m.register_fn();
    return std::move(ordered).value();
  }();
  return ran;
}

}  // namespace corvane::cmd
