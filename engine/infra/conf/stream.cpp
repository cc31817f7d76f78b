// The "streamSettings" object of a handler and the "transport" section that fills what it
// lacks: transport, security layer and socket options. Of the transports this system runs
// only "tcp"; the others are parsed and kept (the engine's start refuses them).
#include "engine/infra/conf/builders.h"
#include "engine/infra/conf/typed_loader.h"
#include "engine/transport/internet/domainsocket/config.pb.h"
#include "engine/transport/internet/headers/config.pb.h"
#include "engine/transport/internet/headers/http/config.pb.h"
#include "engine/transport/internet/http/config.pb.h"
#include "engine/transport/internet/kcp/config.pb.h"
#include "engine/transport/internet/quic/config.pb.h"
#include "engine/transport/internet/tcp/config.pb.h"
#include "engine/transport/internet/tls/config.pb.h"
#include "engine/transport/internet/websocket/config.pb.h"

namespace ondrix::infra::conf {
namespace {

using common::serial::ToTypedMessage;
using common::serial::TypedMessage;
namespace headers = ::ondrix::core::transport::internet::headers;
namespace httpheader = ::ondrix::core::transport::internet::headers::http;

// Disguises shared by mKCP and QUIC. Each row builds an empty message, so the choice is carried by
// the message type alone.
const TypedEntry kPacketHeaders[] = {
    {"none", Empty<headers::NoOpConfig>()}, {"srtp", Empty<headers::SRTPConfig>()},
    {"utp", Empty<headers::UTPConfig>()},   {"wechat-video", Empty<headers::VideoChatConfig>()},
    {"dtls", Empty<headers::DTLSConfig>()}, {"wireguard", Empty<headers::WireguardConfig>()},
};

// Header names to their values (one string or a list), in document order.
Result<std::vector<httpheader::Header>> HTTPHeaders(const Object& o) {
  std::vector<httpheader::Header> out;
  CORVANE_TRY(h, o.Obj("headers"));
  if (!h.present()) return out;
  for (const auto& [name, value] : h.value()->members()) {
    // A header set to null is dropped rather than sent with an empty value.
    if (value.is_null()) continue;
    CORVANE_TRY(values, StringList(value));
    httpheader::Header header;
    header.set_name(name);
    for (auto& v : values) header.add_value(std::move(v));
    out.push_back(std::move(header));
  }
  return out;
}

// Builds the HTTP disguise for the TCP transport. Request and response are independent: a missing
// one stays unset, while an empty object is filled with defaults, so "request": {} means GET on
// "/" with version 1.1.
Result<TypedMessage> BuildHTTPHeader(const Object& header) {
  httpheader::Config c;
  CORVANE_TRY(request, header.Obj("request"));
  if (request.present()) {
    auto* r = c.mutable_request();
    CORVANE_TRY(version, request.String("version"));
    CORVANE_TRY(method, request.String("method"));
    CORVANE_TRY(path, StringListOf(request, "path"));
    r->mutable_version()->set_value(version.value_or("1.1"));
    r->mutable_method()->set_value(method.value_or("GET"));
    // Ensures at least one path, since the loop below would otherwise store none.
    if (path.empty()) path.push_back("/");
    for (auto& p : path) r->add_uri(std::move(p));
    CORVANE_TRY(hs, HTTPHeaders(request));
    for (auto& h : hs) *r->add_header() = std::move(h);
  }
  CORVANE_TRY(response, header.Obj("response"));
  if (response.present()) {
    auto* r = c.mutable_response();
    CORVANE_TRY(version, response.String("version"));
    CORVANE_TRY(status, response.String("status"));
    CORVANE_TRY(reason, response.String("reason"));
    r->mutable_version()->set_value(version.value_or("1.1"));
    // The status code is kept as text, not as a number.
    r->mutable_status()->set_code(status.value_or("200"));
    r->mutable_status()->set_reason(reason.value_or("OK"));
    CORVANE_TRY(hs, HTTPHeaders(response));
    for (auto& h : hs) *r->add_header() = std::move(h);
  }
  return ToTypedMessage(c);
}

// The disguise named by the "header" object's "type", or none without a header.
Result<std::optional<TypedMessage>> HeaderOf(const Object& o, std::span<const TypedEntry> table) {
  CORVANE_TRY(header, o.Obj("header"));
  // No header object gives an empty optional and the caller leaves its field unset. That differs
  // from a header of type "none", which stores a no-op message.
  if (!header.present()) return std::optional<TypedMessage>();
  CORVANE_TRY(h, LoadWithID(table, header, "type"));
  return std::optional<TypedMessage>(std::move(h));
}

// Disguises for TCP, which use connection-level types rather than the packet ones above. Only
// "http" reads further settings from the header object.
const TypedEntry kTCPHeaders[] = {
    {"none", Empty<headers::NoOpConnectionConfig>()},
    {"http", &BuildHTTPHeader},
};

Result<TypedMessage> BuildTCP(const Object& o) {
  ::ondrix::core::transport::internet::tcp::Config c;
  CORVANE_TRY(header, HeaderOf(o, kTCPHeaders));
  if (header) *c.mutable_header_settings() = std::move(*header);
  return ToTypedMessage(c);
}

// Copies the numeric limits, the congestion flag and the packet disguise. Ranges are not checked
// here.
Result<TypedMessage> BuildKCP(const Object& o) {
  ::ondrix::core::transport::internet::kcp::Config c;
  // Pairs a JSON key with the setter that stores it.
  struct Number {
    std::string_view key;
    void (::ondrix::core::transport::internet::kcp::Config::*set)(uint32_t);
  };
  using K = ::ondrix::core::transport::internet::kcp::Config;
  const Number numbers[] = {
      {"mtu", &K::set_mtu},
      {"tti", &K::set_tti},
      {"uplinkCapacity", &K::set_uplink_capacity},
      {"downlinkCapacity", &K::set_downlink_capacity},
      {"readBufferSize", &K::set_read_buffer_size},
      {"writeBufferSize", &K::set_write_buffer_size},
  };
  for (const auto& n : numbers) {
    CORVANE_TRY(v, o.Uint32(n.key));
    // Sets only what the document gives. A zero is stored as zero, unlike in ParseBalancer, where
    // it brings in a fallback.
    if (v) (c.*n.set)(*v);
  }
  CORVANE_TRY(congestion, o.Bool("congestion"));
  c.set_congestion(congestion.value_or(false));
  CORVANE_TRY(header, HeaderOf(o, kPacketHeaders));
  if (header) *c.mutable_header_config() = std::move(*header);
  return ToTypedMessage(c);
}

// Reads the path in either spelling and the extra request headers.
Result<TypedMessage> BuildWebSocket(const Object& o) {
  ::ondrix::core::transport::internet::websocket::Config c;
  // "Path" is an older spelling of "path", used when "path" is empty.
  const Value* path = o.Get("path", {"Path"});
  // The old spelling is tracked on its own because "path" may be present yet empty: {"path": "",
  // "Path": "/ws"} must still give "/ws".
  const Value* old_path = nullptr;
  if (o.present()) {
    for (const auto& [name, value] : o.value()->members()) {
      // The loop does not stop at a match, so the last "Path" member decides, and null counts as
      // absent.
      if (name == "Path") old_path = value.is_null() ? nullptr : &value;
    }
  }
  if (path) {
    CORVANE_TRY(p, AsString(*path, "path"));
    c.set_path(p);
  }
  // Tests the stored result rather than the presence of "path", which covers both a missing and an
  // empty one.
  if (c.path().empty() && old_path) {
    CORVANE_TRY(p, AsString(*old_path, "Path"));
    c.set_path(p);
  }
  CORVANE_TRY(h, o.Obj("headers"));
  if (h.present()) {
    for (const auto& [name, value] : h.value()->members()) {
      if (value.is_null()) continue;
      // Each header takes a single string here, where the HTTP disguise also accepts a list.
      CORVANE_TRY(v, AsString(value, name));
      auto* header = c.add_header();
      header->set_key(name);
      header->set_value(v);
    }
  }
  return ToTypedMessage(c);
}

// No defaults are filled in: without "host" the host list stays empty, and a missing path becomes
// an empty string.
Result<TypedMessage> BuildHTTP(const Object& o) {
  ::ondrix::core::transport::internet::http::Config c;
  CORVANE_TRY(hosts, StringListOf(o, "host"));
  for (auto& h : hosts) c.add_host(std::move(h));
  CORVANE_TRY(path, o.String("path"));
  c.set_path(path.value_or(""));
  return ToTypedMessage(c);
}

Result<TypedMessage> BuildDomainSocket(const Object& o) {
  ::ondrix::core::transport::internet::domainsocket::Config c;
  CORVANE_TRY(path, o.String("path"));
  CORVANE_TRY(abstract, o.Bool("abstract"));
  c.set_path(path.value_or(""));
  c.set_abstract(abstract.value_or(false));
  return ToTypedMessage(c);
}

// Accepts three security names in any case and stores them in lower case, so "AES-128-GCM" is kept
// as "aes-128-gcm".
Result<TypedMessage> BuildQUIC(const Object& o) {
  ::ondrix::core::transport::internet::quic::Config c;
  CORVANE_TRY(security, o.String("security"));
  std::string s = Lower(security.value_or("none"));
  // An empty string is treated like a missing one; both mean "none".
  if (s.empty()) s = "none";
  if (s != "none" && s != "aes-128-gcm" && s != "chacha20-poly1305") {
    // Dereferencing is valid because a missing value became "none" above and never gets here.
    return corvane::Fail(newError("unsupported QUIC security: ", *security));
  }
  c.set_security(s);
  CORVANE_TRY(key, o.String("key"));
  c.set_key(key.value_or(""));
  CORVANE_TRY(header, HeaderOf(o, kPacketHeaders));
  if (header) *c.mutable_header() = std::move(*header);
  return ToTypedMessage(c);
}

// BuildStream calls this without checking that "tlsSettings" exists, so every field needs a
// default: the three flags become false and the server name becomes empty.
Result<TypedMessage> BuildTLS(const Object& o) {
  namespace tls = ::ondrix::core::transport::internet::tls;
  tls::Config c;
  CORVANE_TRY(insecure, o.Bool("allowInsecure"));
  CORVANE_TRY(insecure_ciphers, o.Bool("allowInsecureCiphers"));
  CORVANE_TRY(no_root, o.Bool("disableSystemRoot"));
  CORVANE_TRY(server_name, o.String("serverName"));
  CORVANE_TRY(alpn, StringListOf(o, "alpn"));
  c.set_allow_insecure(insecure.value_or(false));
  c.set_allow_insecure_ciphers(insecure_ciphers.value_or(false));
  c.set_disable_system_root(no_root.value_or(false));
  c.set_server_name(server_name.value_or(""));
  for (auto& a : alpn) c.add_next_protocol(std::move(a));
  CORVANE_TRY(certs, o.Array("certificates"));
  for (const Value* raw : certs) {
    CORVANE_TRY(cert, Object::From(*raw, "certificates"));
    // The entry is filled in place. If a later field fails, the whole configuration is dropped, so
    // a half-filled certificate never gets out.
    auto* out = c.add_certificate();
    CORVANE_TRY(cert_file, cert.String("certificateFile"));
    CORVANE_TRY(key_file, cert.String("keyFile"));
    // File names are only recorded; nothing is opened here. Names and inline PEM are stored side
    // by side.
    out->set_certificate_file(cert_file.value_or(""));
    out->set_key_file(key_file.value_or(""));
    // PEM given inline, one string per line.
    auto join = [](const std::vector<std::string>& lines) {
      std::string s;
      // The newline goes between lines and not after the last: {"a", "b"} gives "a\nb", and an
      // empty list gives an empty string.
      for (size_t i = 0; i < lines.size(); ++i) s += (i ? "\n" : "") + lines[i];
      return s;
    };
    CORVANE_TRY(pem, StringListOf(cert, "certificate"));
    CORVANE_TRY(key, StringListOf(cert, "key"));
    out->set_certificate(join(pem));
    out->set_key(join(key));
    CORVANE_TRY(usage, cert.String("usage"));
    std::string u = Lower(usage.value_or(""));
    // Without a usage the certificate is one for encipherment.
    if (u.empty() || u == "encipherment") {
      out->set_usage(tls::Certificate::ENCIPHERMENT);
    } else if (u == "verify") {
      out->set_usage(tls::Certificate::AUTHORITY_VERIFY);
    } else if (u == "issue") {
      out->set_usage(tls::Certificate::AUTHORITY_ISSUE);
    } else {
      // Only non-empty text reaches this branch, so usage is known to hold a value.
      return corvane::Fail(newError("unknown certificate usage: ", *usage));
    }
  }
  return ToTypedMessage(c);
}

// Reads the socket options; a missing mark or tos becomes 0.
Result<internet::SocketConfig> BuildSockopt(const Object& o) {
  internet::SocketConfig c;
  CORVANE_TRY(mark, o.Int32("mark"));
  CORVANE_TRY(tfo, o.Bool("tcpFastOpen"));
  CORVANE_TRY(tproxy, o.String("tproxy"));
  CORVANE_TRY(tos, o.Int32("tos"));
  c.set_mark(mark.value_or(0));
  // Three states are kept apart: a missing "tcpFastOpen" gives AsIs, while an explicit false gives
  // Disable.
  c.set_tfo(!tfo   ? internet::SocketConfig::AsIs
            : *tfo ? internet::SocketConfig::Enable
                   : internet::SocketConfig::Disable);
  std::string t = Lower(tproxy.value_or(""));
  // Text other than "tproxy" or "redirect" means Off and is not an error.
  c.set_tproxy(t == "tproxy"     ? internet::SocketConfig::TProxy
               : t == "redirect" ? internet::SocketConfig::Redirect
                                 : internet::SocketConfig::Off);
  c.set_tos(tos.value_or(0));
  return c;
}

// One row per transport: the JSON key of its settings, the protocol name stored with them, the
// builder, and the text put in front of the builder's error.
struct TransportSection {
  std::string_view key;
  std::string_view protocol;
  Result<TypedMessage> (*build)(const Object&);
  std::string_view failure;
};

// The protocol column must use the same names as TransportName returns, because settings are
// matched to a transport by that name, as CheckStream does with "tcp".
const TransportSection kTransports[] = {
    {"tcpSettings", "tcp", &BuildTCP, "Failed to build TCP config."},
    {"kcpSettings", "mkcp", &BuildKCP, "Failed to build mKCP config."},
    {"wsSettings", "websocket", &BuildWebSocket, "Failed to build WebSocket config."},
    {"httpSettings", "http", &BuildHTTP, "Failed to build HTTP config."},
    {"dsSettings", "domainsocket", &BuildDomainSocket, "Failed to build DomainSocket config."},
    {"quicSettings", "quic", &BuildQUIC, "failed to build QUIC config"},
};

// Folds case and aliases into one name per transport, so "WS" and "websocket" both give
// "websocket". The error repeats the name as it was written.
Result<std::string> TransportName(std::string_view network) {
  std::string n = Lower(network);
  if (n == "tcp") return std::string("tcp");
  if (n == "kcp" || n == "mkcp") return std::string("mkcp");
  if (n == "ws" || n == "websocket") return std::string("websocket");
  if (n == "h2" || n == "http") return std::string("http");
  if (n == "ds" || n == "domainsocket") return std::string("domainsocket");
  if (n == "quic") return std::string("quic");
  return corvane::Fail(newError("Config: unknown transport protocol: ", network));
}

}  // namespace

// Combines a handler's own settings with the shared transport section: first the transport's name,
// then TLS, then the settings of each transport, and last the socket options.
Result<internet::StreamConfig> BuildStream(const Object& stream, const Object& transport) {
  internet::StreamConfig c;
  CORVANE_TRY(network, stream.String("network"));
  // Only a missing network means TCP; an empty string matches no name and is refused.
  CORVANE_TRY(name, TransportName(network.value_or("tcp")));
  c.set_protocol_name(name);

  CORVANE_TRY(security, stream.String("security"));
  if (Lower(security.value_or("")) == "tls") {
    CORVANE_TRY(tls_settings, stream.Obj("tlsSettings"));
    auto tls = BuildTLS(tls_settings);
    if (!tls) return corvane::Fail(newError("Failed to build TLS config.").Base(tls.take_error()));
    // The type must be read before the next statement moves the message away. CheckStream later
    // takes a non-empty security type as a sign that TLS was asked for.
    c.set_security_type(tls->type());
    *c.add_security_settings() = std::move(*tls);
  }

  // Builds every section that is present, not just the one the handler uses, so a faulty
  // "kcpSettings" also fails a handler that runs over TCP.
  for (const auto& t : kTransports) {
    // The handler's object replaces the shared one as a whole. If the handler has "wsSettings"
    // with only a path, headers from the shared "wsSettings" are not added.
    const Value* raw = stream.Get(t.key);
    // The transport section fills what the handler lacks, except QUIC.
    if (!raw && t.protocol != "quic") raw = transport.Get(t.key);
    if (!raw) continue;
    CORVANE_TRY(o, Object::From(*raw, t.key));
    auto settings = t.build(o);
    if (!settings) return corvane::Fail(newError(t.failure).Base(settings.take_error()));
    auto* tc = c.add_transport_settings();
    tc->set_protocol_name(std::string(t.protocol));
    *tc->mutable_settings() = std::move(*settings);
  }

  // Socket options come from the handler alone; without the object the field stays unset.
  CORVANE_TRY(sockopt, stream.Obj("sockopt"));
  if (sockopt.present()) {
    auto s = BuildSockopt(sockopt);
    if (!s) return corvane::Fail(newError("failed to build sockopt").Base(s.take_error()));
    *c.mutable_socket_settings() = std::move(*s);
  }
  return c;
}

}  // namespace ondrix::infra::conf
