#include "cmd/corvane/startup.h"

#include "cmd/corvane/registry.h"

namespace corvane::cmd {

void registerCoreFlags() {
  flag::FlagSet& f = commandLine();
  args.Version = f.Bool("version", false, "Print version");
  args.TunName = f.String("tunName", "tun1", "TUN interface name");
  args.TunAddr = f.String("tunAddr", "10.255.0.2", "TUN interface address");
  args.TunGw = f.String("tunGw", "10.255.0.1", "TUN interface gateway");
  args.TunMask = f.String("tunMask", "255.255.255.0",
                          "TUN interface netmask, it should be a prefixlen (a number) for IPv6 address");
  args.TunDns = f.String("tunDns", "223.5.5.5,1.1.1.1",
                         "DNS resolvers for TUN interface (only need on Windows)");
  args.ProxyType = f.String("proxyType", "socks", "Proxy handler type");
  args.DelayICMP = f.Int64("delayICMP", 10,
                           "Delay ICMP packets for a short period of time, in milliseconds");
  args.RelayICMP = f.Bool("relayICMP", false, "Relay ICMP packets");
  args.LogLevel = f.String("loglevel", "info", "Logging level. (debug, info, warn, error, none)");
  args.SendThrough = f.String("sendThrough", "192.168.0.100", "Send through address.");
  args.RpcPort = f.Int64("rpcPort", 6002, "Management RPC port.");
}

Result<log::LogLevel> parseLogLevel(std::string_view name) {
  auto level = log::ParseLevel(name);
  if (!level) return Fail("unsupport logging level");
  return *level;
}

}  // namespace corvane::cmd
