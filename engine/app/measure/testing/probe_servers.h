// Test support for latency probes: certificates made with `openssl req` (a CA that
// SSL_CERT_FILE makes trusted, leaves for probe.test and other.test, a self-signed probe.test),
// and probe servers (testing/probe_server.py) on loopback ports the kernel picked.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/process/process.h"
#include "engine/proxy/freedom/config.pb.h"
#include "engine/testing/engine_harness.h"
#include "engine/proxy/socks/testing/real_servers.h"

namespace ondrix::app::measure::testing {

using proxy::socks::testing::FreePort;

struct Certificates {
  std::string dir;
  std::string Cert(const std::string& name) const { return dir + "/" + name + ".pem"; }
  std::string Key(const std::string& name) const { return dir + "/" + name + ".key"; }
};

inline bool RunOpenSSL(std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  auto r = corvane::process::RunChild(args, {.combine_stderr = true, .time_limit = std::chrono::seconds(20)});
  return r && r->failure.empty();
}

// Made once per process; SSL_CERT_FILE then names the CA, so the platform's default
// verification trusts it (and nothing else).
inline const Certificates& TestCertificates() {
  static const Certificates certs = [] {
    Certificates c;
    c.dir = (std::filesystem::temp_directory_path() / ("cv-probe-certs-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(c.dir);
    const std::vector<std::string> ec = {"-newkey", "ec",    "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                         "-nodes",  "-days", "2"};
    auto req = [&](std::vector<std::string> extra) {
      std::vector<std::string> a = {"req", "-x509"};
      a.insert(a.end(), ec.begin(), ec.end());
      a.insert(a.end(), extra.begin(), extra.end());
      return RunOpenSSL(a);
    };
    bool ok = req({"-keyout", c.Key("ca"), "-out", c.Cert("ca"), "-subj", "/CN=corvane probe test CA"});
    for (const char* name : {"probe.test", "other.test"}) {
      ok = ok && req({"-CA", c.Cert("ca"), "-CAkey", c.Key("ca"), "-keyout", c.Key(name), "-out", c.Cert(name), "-subj",
                      std::string("/CN=") + name, "-addext", std::string("subjectAltName=DNS:") + name});
    }
    ok = ok && req({"-keyout", c.Key("self"), "-out", c.Cert("self"), "-subj", "/CN=probe.test", "-addext",
                    "subjectAltName=DNS:probe.test"});
    if (!ok) c.dir.clear();
    ::setenv("SSL_CERT_FILE", c.Cert("ca").c_str(), 1);
    ::unsetenv("SSL_CERT_DIR");
    return c;
  }();
  return certs;
}

struct ProbeServerOptions {
  std::string cert;  // a name of TestCertificates(); empty for a clear server
  std::string mode = "answer";
  int delay_ms = 0;
  std::string names;  // file the asked server names are appended to

  ProbeServerOptions& Cert(std::string c) {
    cert = std::move(c);
    return *this;
  }
  ProbeServerOptions& Mode(std::string m) {
    mode = std::move(m);
    return *this;
  }
  ProbeServerOptions& DelayMs(int d) {
    delay_ms = d;
    return *this;
  }
  ProbeServerOptions& Names(std::string n) {
    names = std::move(n);
    return *this;
  }
};
inline ProbeServerOptions Serve() { return {}; }

class ProbeServer {
 public:
  explicit ProbeServer(const ProbeServerOptions& o) : port_(FreePort()), server_(Argv(o, port_), port_) {}
  bool ready() const { return server_.ready(); }
  uint16_t port() const { return port_; }

 private:
  static std::vector<std::string> Argv(const ProbeServerOptions& o, uint16_t port) {
    std::vector<std::string> a = {
        "python3",    std::string(CORVANE_SOURCE_DIR) + "/engine/app/measure/testing/probe_server.py",
        "--port",     std::to_string(port),
        "--mode",     o.mode,
        "--delay-ms", std::to_string(o.delay_ms)};
    if (!o.cert.empty()) {
      const auto& c = TestCertificates();
      a.insert(a.end(), {"--cert", c.Cert(o.cert), "--key", c.Key(o.cert)});
    }
    if (!o.names.empty()) a.insert(a.end(), {"--names", o.names});
    return a;
  }
  uint16_t port_ = 0;
  proxy::socks::testing::Server server_;
};

// A direct outbound that sends every flow to 127.0.0.1:port, whatever its destination.
inline ::ondrix::core::OutboundHandlerConfig Redirected(const std::string& tag, uint16_t port) {
  ::ondrix::core::proxy::freedom::Config f;
  auto* server = f.mutable_destination_override()->mutable_server();
  server->mutable_address()->set_ip(std::string("\x7f\x00\x00\x01", 4));
  server->set_port(port);
  return ondrix::testing::Outbound(tag, f);
}

}  // namespace ondrix::app::measure::testing
