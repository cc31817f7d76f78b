// The feature registry: how optional modules plug into start-up without start-up naming them.
//
// Owns the process-wide option record `args`, the option parser whose cells `args` points to
// (commandLine()), the deferred options (`flagCreaters`, reached through `args.addFlag`), the
// set-up actions by proxy type (`handlerCreater`) and the post-parse actions (`postFlagsInitFn`).
// Everything here is filled before the start-up sequence runs and only read afterwards; it runs on
// the main thread before any other thread exists, so nothing here takes a lock.
//
// HOW A FEATURE MODULE REGISTERS (cmd/corvane/main_<feature>.cpp)
//
//   Put the module in a new file cmd/corvane/main_<feature>.cpp; the build picks up every
//   main_*.cpp beside main.cpp by itself. If it needs libraries, add main_<feature>.cmake beside
//   it holding `target_link_libraries(corvane PRIVATE corvane_<lib> ...)`; it is included too.
//   In the file, define one registration function and one ModuleRegistrar with your order key:
//
//     namespace corvane::cmd {
//     namespace {
//     void registerFakeDns() {
//       args.EnableFakeDns = commandLine().Bool("fakeDns", false, "Enable Fake DNS");
//       postFlagsInitFn.push_back([] { /* runs after parsing, before the log level is set */ });
//     }
//     const ModuleRegistrar registrar(kFakeDnsModule, "fake dns", registerFakeDns);
//     }  // namespace
//     }  // namespace corvane::cmd
//
//   The registration function runs from RegisterModules() at the top of main, sorted by the order
//   key, never during static initialisation: C++ gives no order for static initialisers across
//   files, and the modules must register in the fixed order below whatever the link order is.
//   Do not touch `args`, the tables or commandLine() from a static initialiser.
//   Deferred options: `args.addFlag(cmdFlagUdpTimeout)` registers `udpTimeout` once, however
//   many modules ask for it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/exec/exec.h"
#include "common/flag/flag.h"
#include "common/result/result.h"

namespace corvane::cmd {

// A deferred option: registered only when some module asks for it.
enum cmdFlag : unsigned { cmdFlagProxyServer = 0, cmdFlagUdpTimeout = 1 };

// Each member points at the parser's value cell of one option and is null until that option is
// registered; test optional members before reading them.
struct CmdArgs {
  bool* Version = nullptr;
  std::string* TunName = nullptr;
  std::string* TunAddr = nullptr;
  std::string* TunGw = nullptr;
  std::string* TunMask = nullptr;
  std::string* TunDns = nullptr;
  std::string* ProxyType = nullptr;
  std::string* OConfig = nullptr;
  std::string* SniffingType = nullptr;
  std::string* ProxyServer = nullptr;
  std::int64_t* DelayICMP = nullptr;
  bool* RelayICMP = nullptr;
  flag::Duration* UdpTimeout = nullptr;
  bool* DisableDnsCache = nullptr;
  bool* DnsFallback = nullptr;
  std::string* LogLevel = nullptr;
  bool* EnableFakeDns = nullptr;
  std::string* FakeDnsMinIP = nullptr;
  std::string* FakeDnsMaxIP = nullptr;
  std::string* FakeDnsCacheDir = nullptr;
  std::string* SendThrough = nullptr;
  std::int64_t* RpcPort = nullptr;

  // Runs the registration action of a deferred option; an unknown key is fatal
  // ("unsupported flag", exit status 1).
  void addFlag(cmdFlag flag);
};

extern CmdArgs args;

// The daemon's option parser; owns the value cells `args` points to.
flag::FlagSet& commandLine();

// The stack loop: the one single-threaded loop the packet pump runs, where the stack, the bridge
// and the flow handlers' coroutines run. Handler set-up actions register their handlers on its
// executor; an engine module makes its engine loops beside it. Made on first use, never
// destroyed (flows still running while the process exits use it).
exec::Loop& stackLoop();

// Registration actions of the deferred options (exactly the two keys of cmdFlag).
extern std::map<cmdFlag, std::function<void()>> flagCreaters;
// Handler set-up actions by proxy type ("ondrix", "dnsfallback").
extern std::map<std::string, std::function<void()>, std::less<>> handlerCreater;
// Actions run right after parsing, in list order.
extern std::vector<std::function<void()>> postFlagsInitFn;

// Order keys of the feature modules: registration runs in increasing key order.
enum ModuleOrder : int {
  kDnsCacheModule = 100,
  kDnsFallbackModule = 200,
  kFakeDnsModule = 300,
  kOndrixModule = 400,
};

struct ModuleEntry {
  int order;
  std::string_view name;
  void (*register_fn)();
};

// Declares a module at static-initialisation time; only records it (see the header comment).
class ModuleRegistrar {
 public:
  ModuleRegistrar(int order, std::string_view name, void (*register_fn)());
};

// The declared modules sorted by order key; two modules with one key are an error.
Result<std::vector<ModuleEntry>> orderModules(std::vector<ModuleEntry> modules);

// Runs every declared module's registration function in key order, at most once per process.
// A duplicate key is fatal. Returns the modules in the order they ran.
const std::vector<ModuleEntry>& RegisterModules();

}  // namespace corvane::cmd
