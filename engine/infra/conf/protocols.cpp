// The "settings" object of every inbound and outbound protocol the document knows, as that
// protocol's configuration message. "freedom", "blackhole", "trellin" and "socks" outbounds
// run in this system; the others are parsed and kept.
#include <charconv>

#include "engine/app/dns/config.pb.h"
#include "engine/common/protocol/headers.pb.h"
#include "engine/common/protocol/server_spec.pb.h"
#include "engine/common/protocol/user.pb.h"
#include "engine/common/uuid/uuid.h"
#include "engine/infra/conf/builders.h"
#include "engine/infra/conf/typed_loader.h"
#include "engine/proxy/blackhole/config.pb.h"
#include "engine/proxy/dns/config.pb.h"
#include "engine/proxy/dokodemo/config.pb.h"
#include "engine/proxy/freedom/config.pb.h"
#include "engine/proxy/http/config.pb.h"
#include "engine/proxy/mtproto/config.pb.h"
#include "engine/proxy/shadowsocks/config.pb.h"
#include "engine/proxy/socks/config.pb.h"
#include "engine/proxy/trellin/account.pb.h"
#include "engine/proxy/trellin/inbound/config.pb.h"
#include "engine/proxy/trellin/outbound/config.pb.h"

namespace ondrix::infra::conf {
namespace {

namespace net = common::net;
namespace netpb = ::ondrix::core::common::net;
namespace protocol = ::ondrix::core::common::protocol;
using common::serial::ToTypedMessage;
using common::serial::TypedMessage;

// "host:port" with an optional bracketed IPv6 host; the error says what is wrong.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view s) {
  // Splitting at the last colon keeps an IPv6 host whole. "[::1]:80" gives "::1" and "80", while
  // "::1:80" leaves the host "::1" without brackets and is refused. ":80" passes with an empty
  // host, and the port text is not checked here.
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return corvane::Fail("address " + std::string(s) + ": missing port in address");
  std::string_view host = s.substr(0, colon);
  std::string_view port = s.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return corvane::Fail("address " + std::string(s) + ": missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return corvane::Fail("address " + std::string(s) + ": too many colons in address");
  }
  return std::pair<std::string, std::string>(host, port);
}

// The whole text must be decimal digits, without sign or spaces. The 32-bit variable lets 65536
// parse and then fail the range test, while a number too large for 32 bits fails through ec. 0 is
// accepted.
Result<uint32_t> PortNumber(std::string_view text) {
  uint32_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n > 65535) {
    return corvane::Fail(newError("invalid port range: ", text));
  }
  return n;
}

// The address and port of a server object, as a server endpoint without users.
Result<protocol::ServerEndpoint> ServerOf(const Object& server) {
  // A missing address is left unset and a missing port becomes 0; neither is an error here. A
  // protocol that needs an address has to check for it before calling, as BuildTrellinOutbound
  // does.
  protocol::ServerEndpoint ep;
  CORVANE_TRY(address, AddressOf(server, "address"));
  CORVANE_TRY(port, server.Uint16("port"));
  if (address) *ep.mutable_address() = net::NewIPOrDomain(*address);
  ep.set_port(port.value_or(0));
  return ep;
}

// Level and e-mail of a user object, with its account.
Result<protocol::User> UserOf(const Object& user, const google::protobuf::Message& account) {
  // The account comes in as the base Message and is packed into a TypedMessage, so this one
  // function serves every protocol's account type. The caller must have filled the account, since
  // it is serialised during this call.
  protocol::User u;
  CORVANE_TRY(level, user.Uint32("level"));
  CORVANE_TRY(email, user.String("email"));
  u.set_level(level.value_or(0));
  u.set_email(email.value_or(""));
  *u.mutable_account() = ToTypedMessage(account);
  return u;
}

// ---- outbounds ----

Result<TypedMessage> BuildFreedom(const Object& o) {
  namespace freedom = ::ondrix::core::proxy::freedom;
  freedom::Config c;
  CORVANE_TRY(strategy, o.String("domainStrategy"));
  // Case is ignored and several spellings are taken for each strategy. Anything else, a
  // misspelling included, falls through to AS_IS without an error.
  std::string s = Lower(strategy.value_or(""));
  if (s == "useip" || s == "use_ip") {
    c.set_domain_strategy(freedom::Config::USE_IP);
  } else if (s == "useip4" || s == "useipv4" || s == "use_ip4" || s == "use_ipv4" || s == "use_ip_v4") {
    c.set_domain_strategy(freedom::Config::USE_IP4);
  } else if (s == "useip6" || s == "useipv6" || s == "use_ip6" || s == "use_ipv6" || s == "use_ip_v6") {
    c.set_domain_strategy(freedom::Config::USE_IP6);
  } else {
    c.set_domain_strategy(freedom::Config::AS_IS);
  }
  CORVANE_TRY(timeout, o.Uint32("timeout"));
  if (timeout) c.set_timeout(*timeout);
  CORVANE_TRY(redirect, o.String("redirect"));
  // An empty redirect counts as none. A host and port that can't be split and a port out of range
  // get different messages, both quoting the full redirect text.
  if (redirect && !redirect->empty()) {
    auto hp = SplitHostPort(*redirect);
    if (!hp) return corvane::Fail(newError("invalid redirect address: ", *redirect, ": ", hp.error().text()));
    auto port = PortNumber(hp->second);
    if (!port) return corvane::Fail(newError("invalid redirect port: ", *redirect, ": ", port.error().text()));
    // The override message comes into being only here, after both parts were accepted. A redirect
    // of ":5353" sets the port and leaves the address unset, so the message tells "no new address"
    // apart from an address.
    auto* server = c.mutable_destination_override()->mutable_server();
    server->set_port(*port);
    if (!hp->first.empty()) *server->mutable_address() = net::NewIPOrDomain(net::ParseAddress(hp->first));
  }
  CORVANE_TRY(level, o.Uint32("userLevel"));
  c.set_user_level(level.value_or(0));
  return ToTypedMessage(c);
}

Result<TypedMessage> BuildBlackhole(const Object& o) {
  namespace blackhole = ::ondrix::core::proxy::blackhole;
  // The "type" key of the response object picks the entry. Both responses are messages without
  // settings of their own, hence Empty in place of a builder function.
  static const TypedEntry kResponses[] = {
      {"none", Empty<blackhole::NoneResponse>()},
      {"http", Empty<blackhole::HTTPResponse>()},
  };
  blackhole::Config c;
  CORVANE_TRY(response, o.Obj("response"));
  // Without a "response" object the field stays unset, which is not the same as a response of type
  // "none".
  if (response.present()) {
    auto r = LoadWithID(kResponses, response, "type");
    if (!r) return corvane::Fail(newError("Config: Failed to parse Blackhole response config.").Base(r.take_error()));
    *c.mutable_response() = std::move(*r);
  }
  return ToTypedMessage(c);
}

// Case is ignored, and a missing or unknown name gives AUTO, so a misspelt cipher is not reported.
protocol::SecurityType TrellinSecurity(std::string_view name) {
  std::string s = Lower(name);
  if (s == "aes-128-gcm") return protocol::AES128_GCM;
  if (s == "chacha20-poly1305") return protocol::CHACHA20_POLY1305;
  if (s == "none") return protocol::NONE;
  return protocol::AUTO;
}

// A Trellin user object: { id, alterId, security, email, level }.
Result<protocol::User> TrellinUser(const Value& raw) {
  // CORVANE_TRY returns from the function it stands in. Inside this lambda it leaves only the
  // lambda, so a failure at any step gets the same "invalid Trellin user" wrapper below.
  auto user = [&]() -> Result<protocol::User> {
    CORVANE_TRY(u, Object::From(raw, "users"));
    CORVANE_TRY(id, u.String("id"));
    CORVANE_TRY(alter_id, u.Uint32("alterId"));
    CORVANE_TRY(security, u.String("security"));
    // The id is parsed only to reject a malformed one. The parsed value is dropped, and the
    // account stores the text as the document has it.
    if (auto uuid = common::uuid::ParseString(id.value_or("")); !uuid) return corvane::Fail(uuid.take_error());
    ::ondrix::core::proxy::trellin::Account account;
    account.set_id(id.value_or(""));
    account.set_alter_id(alter_id.value_or(0));
    account.mutable_security_settings()->set_type(TrellinSecurity(security.value_or("")));
    return UserOf(u, account);
  }();
  if (!user) return corvane::Fail(newError("invalid Trellin user").Base(user.take_error()));
  return user;
}

// Each "vnext" entry becomes one receiver with its users. Unlike the socks, http and shadowsocks
// outbounds, this one refuses an empty server list and a server without users.
Result<TypedMessage> BuildTrellinOutbound(const Object& o) {
  ::ondrix::core::proxy::trellin::outbound::Config c;
  CORVANE_TRY(vnext, o.Array("vnext"));
  if (vnext.empty()) return corvane::Fail(newError("0 Trellin receiver configured"));
  for (const Value* raw : vnext) {
    CORVANE_TRY(server, Object::From(*raw, "vnext"));
    // This must come before ServerOf, which would accept the missing address and leave the field
    // unset.
    if (!server.Get("address")) return corvane::Fail(newError("address is not set in Trellin outbound config"));
    CORVANE_TRY(ep, ServerOf(server));
    CORVANE_TRY(users, server.Array("users"));
    if (users.empty()) return corvane::Fail(newError("0 user configured for Trellin outbound"));
    for (const Value* u : users) {
      CORVANE_TRY(user, TrellinUser(*u));
      *ep.add_user() = std::move(user);
    }
    *c.add_receiver() = std::move(ep);
  }
  return ToTypedMessage(c);
}

// The servers of the "socks" and "http" outbounds: { address, port, users: [{ user, pass, email,
// level }] }; `Account` has username and password.
template <class Config, class Account>
Result<TypedMessage> BuildPasswordClient(const Object& o, std::string_view user_error, std::string_view account_error) {
  // Credentials and level or e-mail sit in the same user object but are read by two lambdas, so
  // that a failure can be told apart. A "pass" of the wrong type gives the account message, a
  // "level" of the wrong type the user message.
  auto account_of = [](const Value& raw) -> Result<Account> {
    CORVANE_TRY(u, Object::From(raw, "users"));
    CORVANE_TRY(name, u.String("user"));
    CORVANE_TRY(pass, u.String("pass"));
    Account a;
    a.set_username(name.value_or(""));
    a.set_password(pass.value_or(""));
    return a;
  };
  auto user_of = [](const Value& raw, const Account& account) -> Result<protocol::User> {
    CORVANE_TRY(u, Object::From(raw, "users"));
    return UserOf(u, account);
  };
  Config c;
  CORVANE_TRY(servers, o.Array("servers"));
  // An empty "servers" list passes and gives a configuration without servers; a server without
  // users passes as well.
  for (const Value* raw : servers) {
    CORVANE_TRY(server, Object::From(*raw, "servers"));
    CORVANE_TRY(ep, ServerOf(server));
    CORVANE_TRY(users, server.Array("users"));
    for (const Value* u : users) {
      // The account is read first, so an entry of "users" that is not an object is reported with
      // the account message.
      auto account = account_of(*u);
      if (!account) return corvane::Fail(newError(account_error).Base(account.take_error()));
      auto user = user_of(*u, *account);
      if (!user) return corvane::Fail(newError(user_error).Base(user.take_error()));
      *ep.add_user() = std::move(*user);
    }
    *c.add_server() = std::move(ep);
  }
  return ToTypedMessage(c);
}

Result<TypedMessage> BuildSocksOutbound(const Object& o) {
  namespace socks = ::ondrix::core::proxy::socks;
  // Both messages are plain string views, so the compiler would not notice them swapped: the user
  // message goes first, the account message second.
  return BuildPasswordClient<socks::ClientConfig, socks::Account>(o, "failed to parse Socks user",
                                                                  "failed to parse socks account");
}

Result<TypedMessage> BuildHTTPOutbound(const Object& o) {
  namespace http = ::ondrix::core::proxy::http;
  return BuildPasswordClient<http::ClientConfig, http::Account>(o, "failed to parse HTTP user",
                                                                "failed to parse HTTP account");
}

// Shared by both directions: the outbound passes one server object, the inbound its whole settings
// object, because each holds these keys at its own level.
Result<::ondrix::core::proxy::shadowsocks::Account> ShadowsocksAccount(const Object& o) {
  ::ondrix::core::proxy::shadowsocks::Account a;
  CORVANE_TRY(method, o.String("method"));
  CORVANE_TRY(password, o.String("password"));
  CORVANE_TRY(ota, o.Bool("ota"));
  // The method is only lowercased, not compared with a list of ciphers, so an unknown name is kept
  // in the account.
  a.set_method(Lower(method.value_or("")));
  a.set_password(password.value_or(""));
  a.set_ota(ota.value_or(false));
  return a;
}

Result<TypedMessage> BuildShadowsocksOutbound(const Object& o) {
  ::ondrix::core::proxy::shadowsocks::ClientConfig c;
  CORVANE_TRY(servers, o.Array("servers"));
  for (const Value* raw : servers) {
    // The server object doubles as its only user: address, port, method, password, level and
    // e-mail are all read from it. There is no "users" list, so each server ends up with exactly
    // one user.
    CORVANE_TRY(server, Object::From(*raw, "servers"));
    CORVANE_TRY(ep, ServerOf(server));
    CORVANE_TRY(account, ShadowsocksAccount(server));
    CORVANE_TRY(user, UserOf(server, account));
    *ep.add_user() = std::move(user);
    *c.add_server() = std::move(ep);
  }
  return ToTypedMessage(c);
}

Result<TypedMessage> BuildDNSOutbound(const Object& o) {
  ::ondrix::core::proxy::dns::Config c;
  CORVANE_TRY(network, o.String("network"));
  CORVANE_TRY(address, AddressOf(o, "address"));
  CORVANE_TRY(port, o.Uint16("port"));
  std::string n = Lower(network.value_or(""));
  auto* server = c.mutable_server();
  // Only "tcp" and "udp" are recognised, in any case. A missing or other value is stored as
  // Unknown and not refused.
  server->set_network(n == "tcp" ? netpb::TCP : n == "udp" ? netpb::UDP : netpb::Unknown);
  // The address is set only when given, whereas the port is written as 0 when missing.
  if (address) *server->mutable_address() = net::NewIPOrDomain(*address);
  server->set_port(port.value_or(0));
  return ToTypedMessage(c);
}

// ---- inbounds (kept, not run) ----

// The "network" list of a server; TCP alone when it has none.
Result<std::vector<netpb::Network>> NetworksOrTCP(const Object& o) {
  // The raw value is fetched instead of a typed one, since NetworkList decides which forms it
  // takes. The default applies only when Get finds nothing; a value that NetworkList refuses is an
  // error, not a reason to fall back to TCP.
  const Value* network = o.Get("network");
  if (!network) return std::vector<netpb::Network>{netpb::TCP};
  return NetworkList(*network);
}

Result<TypedMessage> BuildDokodemo(const Object& o) {
  ::ondrix::core::proxy::dokodemo::Config c;
  CORVANE_TRY(address, AddressOf(o, "address"));
  CORVANE_TRY(port, o.Uint16("port"));
  CORVANE_TRY(timeout, o.Uint32("timeout"));
  CORVANE_TRY(follow, o.Bool("followRedirect"));
  CORVANE_TRY(level, o.Uint32("userLevel"));
  // A missing address stays unset, which sets it apart from any address a document could give. The
  // SOCKS inbound fills in localhost instead.
  if (address) *c.mutable_address() = net::NewIPOrDomain(*address);
  c.set_port(port.value_or(0));
  CORVANE_TRY(networks, NetworksOrTCP(o));
  // The list is never empty because of a missing key, as NetworksOrTCP then returns TCP alone.
  for (auto n : networks) c.add_networks(n);
  c.set_timeout(timeout.value_or(0));
  c.set_follow_redirect(follow.value_or(false));
  c.set_user_level(level.value_or(0));
  return ToTypedMessage(c);
}

// Accounts of the HTTP and SOCKS servers: [{ user, pass }] as a username table.
Result<std::vector<std::pair<std::string, std::string>>> Accounts(const Object& o) {
  // Entries keep their document order and repeated names. A missing "user" or "pass" is stored as
  // an empty string.
  std::vector<std::pair<std::string, std::string>> out;
  CORVANE_TRY(accounts, o.Array("accounts"));
  for (const Value* raw : accounts) {
    CORVANE_TRY(a, Object::From(*raw, "accounts"));
    CORVANE_TRY(user, a.String("user"));
    CORVANE_TRY(pass, a.String("pass"));
    out.emplace_back(user.value_or(""), pass.value_or(""));
  }
  return out;
}

Result<TypedMessage> BuildHTTPInbound(const Object& o) {
  ::ondrix::core::proxy::http::ServerConfig c;
  CORVANE_TRY(timeout, o.Uint32("timeout"));
  CORVANE_TRY(transparent, o.Bool("allowTransparent"));
  CORVANE_TRY(level, o.Uint32("userLevel"));
  CORVANE_TRY(accounts, Accounts(o));
  c.set_timeout(timeout.value_or(0));
  c.set_allow_transparent(transparent.value_or(false));
  c.set_user_level(level.value_or(0));
  // Assigning by name lets the last entry win: user "a" listed with two passwords keeps the
  // second.
  for (auto& [u, p] : accounts) (*c.mutable_accounts())[u] = p;
  return ToTypedMessage(c);
}

Result<TypedMessage> BuildSocksInbound(const Object& o) {
  namespace socks = ::ondrix::core::proxy::socks;
  socks::ServerConfig c;
  CORVANE_TRY(auth, o.String("auth"));
  // A missing "auth" and an explicit empty one both mean no authentication. Case is ignored, so
  // "Password" works too.
  std::string a = Lower(auth.value_or("noauth"));
  if (a == "noauth" || a.empty()) {
    c.set_auth_type(socks::NO_AUTH);
  } else if (a == "password") {
    c.set_auth_type(socks::PASSWORD);
  } else {
    // An unknown method is refused instead of falling back to no authentication. The optional
    // holds a value here, because a missing one became "noauth" and was handled above.
    return corvane::Fail(newError("unknown socks auth method: ", *auth).AtError());
  }
  CORVANE_TRY(accounts, Accounts(o));
  // Accounts are stored whatever the auth type is, so a document with "noauth" keeps its list.
  for (auto& [u, p] : accounts) (*c.mutable_accounts())[u] = p;
  CORVANE_TRY(udp, o.Bool("udp"));
  // The address is written in every case, with localhost when "ip" is missing.
  CORVANE_TRY(ip, AddressOf(o, "ip"));
  CORVANE_TRY(timeout, o.Uint32("timeout"));
  CORVANE_TRY(level, o.Uint32("userLevel"));
  c.set_udp_enabled(udp.value_or(false));
  *c.mutable_address() = net::NewIPOrDomain(ip.value_or(net::LocalHostIP()));
  c.set_timeout(timeout.value_or(0));
  c.set_user_level(level.value_or(0));
  return ToTypedMessage(c);
}

Result<TypedMessage> BuildShadowsocksInbound(const Object& o) {
  ::ondrix::core::proxy::shadowsocks::ServerConfig c;
  // The settings object is itself the user: method, password, level and e-mail stand beside "udp"
  // and "network", so the inbound has a single user.
  CORVANE_TRY(account, ShadowsocksAccount(o));
  CORVANE_TRY(user, UserOf(o, account));
  *c.mutable_user() = std::move(user);
  CORVANE_TRY(udp, o.Bool("udp"));
  c.set_udp_enabled(udp.value_or(false));
  // "udp" and "network" are stored separately and not reconciled: "udp" true with no "network"
  // still gives a list of TCP alone.
  CORVANE_TRY(networks, NetworksOrTCP(o));
  for (auto n : networks) c.add_network(n);
  return ToTypedMessage(c);
}

Result<TypedMessage> BuildTrellinInbound(const Object& o) {
  namespace inbound = ::ondrix::core::proxy::trellin::inbound;
  inbound::Config c;
  CORVANE_TRY(clients, o.Array("clients"));
  // An empty "clients" list is accepted, unlike the users of a Trellin outbound server.
  for (const Value* raw : clients) {
    CORVANE_TRY(user, TrellinUser(*raw));
    *c.add_user() = std::move(user);
  }
  CORVANE_TRY(defaults, o.Obj("default"));
  // The defaults message is created only when the object is there. Inside it a missing number
  // becomes 0.
  if (defaults.present()) {
    CORVANE_TRY(alter_id, defaults.Uint32("alterId"));
    CORVANE_TRY(level, defaults.Uint32("level"));
    c.mutable_default_()->set_alter_id(alter_id.value_or(0));
    c.mutable_default_()->set_level(level.value_or(0));
  }
  // The detour is read from "features" when not given at the top.
  CORVANE_TRY(detour, o.Obj("detour"));
  // The two places are not merged: a "detour" at the top hides the one in "features" entirely,
  // even if it has no "to". "features" is not tested for presence before its "detour" is read, so
  // this relies on an absent Object giving an absent one back.
  if (!detour.present()) {
    CORVANE_TRY(features, o.Obj("features"));
    CORVANE_TRY(inner, features.Obj("detour"));
    detour = inner;
  }
  // With neither place filled the detour stays unset; with a detour that lacks "to" it is set with
  // an empty target.
  if (detour.present()) {
    CORVANE_TRY(to, detour.String("to"));
    c.mutable_detour()->set_to(to.value_or(""));
  }
  CORVANE_TRY(insecure_off, o.Bool("disableInsecureEncryption"));
  c.set_secure_encryption_only(insecure_off.value_or(false));
  return ToTypedMessage(c);
}

Result<TypedMessage> BuildMTProtoInbound(const Object& o) {
  namespace mtproto = ::ondrix::core::proxy::mtproto;
  mtproto::ServerConfig c;
  CORVANE_TRY(users, o.Array("users"));
  for (const Value* raw : users) {
    CORVANE_TRY(u, Object::From(*raw, "users"));
    CORVANE_TRY(secret, u.String("secret"));
    std::string hex = secret.value_or("");
    std::string bytes;
    // The even length is settled before the loop, which reads two characters at a time and would
    // otherwise run past the end on the last step.
    bool ok = hex.size() % 2 == 0;
    for (size_t i = 0; ok && i < hex.size(); i += 2) {
      unsigned v = 0;
      auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, v, 16);
      // Both characters must be used up. "1a2b" gives the bytes 1a and 2b, while "4g" parses as 4,
      // stops at the g and fails. "0x" fails in the same way, as from_chars takes no prefix.
      ok = ec == std::errc() && end == hex.data() + i + 2;
      // A byte is pushed even for a failed pair, but the loop then stops and the partial result is
      // dropped with the error below.
      bytes.push_back(static_cast<char>(v));
    }
    if (!ok) return corvane::Fail(newError("invalid MTProto secret: ", hex));
    mtproto::Account account;
    account.set_secret(bytes);
    CORVANE_TRY(user, UserOf(u, account));
    *c.add_user() = std::move(user);
  }
  return ToTypedMessage(c);
}

// A protocol name can be used for an inbound only if it is listed here. The table is separate from
// the outbound one because a name such as "http" stands for a different message in each direction.
const TypedEntry kInbounds[] = {
    {"dokodemo-door", &BuildDokodemo}, {"http", &BuildHTTPInbound},       {"shadowsocks", &BuildShadowsocksInbound},
    {"socks", &BuildSocksInbound},     {"trellin", &BuildTrellinInbound}, {"mtproto", &BuildMTProtoInbound},
};

// "mtproto" is the one entry without a builder function; Empty stands in with its ClientConfig. A
// new outbound needs its builder above and a row here, or its name will not be found.
const TypedEntry kOutbounds[] = {
    {"blackhole", &BuildBlackhole},
    {"freedom", &BuildFreedom},
    {"http", &BuildHTTPOutbound},
    {"shadowsocks", &BuildShadowsocksOutbound},
    {"trellin", &BuildTrellinOutbound},
    {"socks", &BuildSocksOutbound},
    {"mtproto", Empty<::ondrix::core::proxy::mtproto::ClientConfig>()},
    {"dns", &BuildDNSOutbound},
};

}  // namespace

// Gives the settings to the builder listed under the protocol's name and returns its typed
// message, or the error of the lookup or the builder.
Result<TypedMessage> BuildInboundSettings(std::string_view protocol, const Object& settings) {
  return LoadByName(kInbounds, protocol, settings);
}

Result<TypedMessage> BuildOutboundSettings(std::string_view protocol, const Object& settings) {
  return LoadByName(kOutbounds, protocol, settings);
}

}  // namespace ondrix::infra::conf
