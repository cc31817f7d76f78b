/*
 * Checks the TLS sniffer against records built by Hello and against hellos captured from real
 * openssl and curl clients. Hello writes a valid record by default, and each table case changes
 * one field or byte, so a failure points at one check in the parser. The captured cases go through
 * FirstBytes with RecordComplete as the stop condition, and need those programs installed.
 */
#include "engine/common/protocol/tls/sniff.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/common/common.h"
#include "engine/common/protocol/testing/first_bytes.h"

namespace ondrix::common::protocol::tls {
namespace {

using Bytes = std::vector<std::byte>;

void Put8(Bytes& b, unsigned v) { b.push_back(static_cast<std::byte>(v)); }
// High byte first: 0x0303 becomes 03 03, and 0x000b becomes 00 0b.
void Put16(Bytes& b, unsigned v) {
  Put8(b, v >> 8);
  Put8(b, v & 0xff);
}
void PutRaw(Bytes& b, std::string_view s) {
  for (char c : s) Put8(b, static_cast<unsigned char>(c));
}

// A ClientHello record; `edit` may change the parts before they are framed.
struct Hello {
  std::string server_name = "sni.example.test";
  unsigned name_type = 0;
  size_t session_id_len = 32;
  size_t cipher_len = 4;
  bool with_sni = true;
  // Added to the written length only, not to the bytes, so that the two disagree.
  int extensions_len_delta = 0;

  Bytes Body() const {
    Bytes body;
    Put8(body, 1);  // ClientHello
    // Together with the next two bytes this forms the three-byte handshake length.
    Put8(body, 0);
    Put16(body, 0);  // handshake length, not read
    Put16(body, 0x0303);
    body.insert(body.end(), 32, std::byte{0x42});  // random
    Put8(body, static_cast<unsigned>(session_id_len));
    body.insert(body.end(), session_id_len, std::byte{7});
    Put16(body, static_cast<unsigned>(cipher_len));
    body.insert(body.end(), cipher_len, std::byte{0x13});
    Put8(body, 1);
    Put8(body, 0);  // compression: null
    Bytes ext;
    // Placed ahead of the server name so that the parser has to skip an extension it does not
    // want.
    Put16(ext, 0x000b);
    Put16(ext, 2);
    Put8(ext, 1);
    Put8(ext, 0);  // ec_point_formats first
    if (with_sni) {
      Put16(ext, 0);
      // Each length counts what follows it. For the 16-byte default name the extension is 21, the
      // name list inside it 19 (type byte, two length bytes, name), and the name 16.
      Put16(ext, static_cast<unsigned>(server_name.size() + 5));
      Put16(ext, static_cast<unsigned>(server_name.size() + 3));
      Put8(ext, name_type);
      Put16(ext, static_cast<unsigned>(server_name.size()));
      PutRaw(ext, server_name);
    }
    // By default 6 bytes of point formats and 25 of server name, so 31.
    Put16(body, static_cast<unsigned>(static_cast<int>(ext.size()) + extensions_len_delta));
    body.insert(body.end(), ext.begin(), ext.end());
    return body;
  }
  Bytes Record() const {
    Bytes body = Body();
    Bytes rec;
    Put8(rec, 22);
    Put16(rec, 0x0301);
    // Taken from the finished body, so edited fields still give a correctly framed record and the
    // parser gets past the record check.
    Put16(rec, static_cast<unsigned>(body.size()));
    rec.insert(rec.end(), body.begin(), body.end());
    return rec;
  }
};

struct Case {
  const char* name;
  // A function, so the record is built when the test runs.
  std::function<Bytes()> record;
  std::string domain;
  // Null when the sniff must succeed; otherwise the error whose kind must match.
  const corvane::Error* error;
};

class SniffTLSTest : public ::testing::TestWithParam<Case> {};

TEST_P(SniffTLSTest, ReadsTheServerNameOrSaysWhyNot) {
  const Case& c = GetParam();
  Bytes rec = c.record();
  auto r = SniffTLS(rec);
  if (c.error) {
    ASSERT_FALSE(r) << "sniffed " << r->domain;
    EXPECT_TRUE(r.error().is(*c.error)) << r.error().text();
    return;
  }
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->domain, c.domain);
  EXPECT_EQ(r->Protocol(), "tls");
}

// Builds the default hello, lets `edit` alter its fields, then frames it.
Bytes With(std::function<void(Hello&)> edit) {
  Hello h;
  edit(h);
  return h.Record();
}

// An empty server name is a success with an empty domain, unlike a missing one, which gives
// errNotTLS. An ID of 33 bytes exceeds the limit of 32 and is reported as ErrNoClue.
INSTANTIATE_TEST_SUITE_P(
    Records, SniffTLSTest,
    ::testing::Values(
        Case{"ServerName", [] { return Hello{}.Record(); }, "sni.example.test", nullptr},
        Case{"NoSessionID", [] { return With([](Hello& h) { h.session_id_len = 0; }); }, "sni.example.test", nullptr},
        Case{"EmptyServerName", [] { return With([](Hello& h) { h.server_name = ""; }); }, "", nullptr},
        Case{"TrailingDot", [] { return With([](Hello& h) { h.server_name = "a.example."; }); }, "",
             &errNotClientHello()},
        Case{"OtherNameTypeOnly", [] { return With([](Hello& h) { h.name_type = 1; }); }, "", &errNotTLS()},
        Case{"NoServerNameExtension", [] { return With([](Hello& h) { h.with_sni = false; }); }, "", &errNotTLS()},
        Case{"ExtensionsLengthWrong", [] { return With([](Hello& h) { h.extensions_len_delta = 1; }); }, "",
             &errNotClientHello()},
        Case{"OddCipherSuites", [] { return With([](Hello& h) { h.cipher_len = 3; }); }, "", &errNotClientHello()},
        Case{"SessionIDTooLong", [] { return With([](Hello& h) { h.session_id_len = 33; }); }, "", &ErrNoClue()},
        Case{"HeaderOnly",
             [] {
               Bytes b = Hello{}.Record();
               // Keeps only the record header, which still announces a body that is not there.
               b.resize(5);
               return b;
             },
             "", &ErrNoClue()},
        Case{"NotAHandshake",
             [] {
               Bytes b = Hello{}.Record();
               // Any record type other than 22 is turned away before the length is looked at.
               b[0] = std::byte{23};
               return b;
             },
             "", &errNotTLS()},
        Case{"NotVersion3",
             [] {
               Bytes b = Hello{}.Record();
               // The major version byte must be 3; the minor one, here 1, is not checked.
               b[1] = std::byte{2};
               return b;
             },
             "", &errNotTLS()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SniffTLS, EveryTruncationAsksForMore) {
  Bytes rec = Hello{}.Record();
  // Stops one byte short of the full record. Since the record length is checked before the hello
  // is parsed, no cut can surface as a malformed hello.
  for (size_t n = 0; n < rec.size(); ++n) {
    auto r = SniffTLS(std::span(rec).first(n));
    ASSERT_FALSE(r) << "prefix of " << n;
    EXPECT_TRUE(r.error().is(ErrNoClue())) << "prefix of " << n << ": " << r.error().text();
  }
}

// Works out the length apart from the sniffer's own code: length bytes 02 00 mean 512, so 517
// bytes are needed. More is accepted, as one read may bring in later data.
bool RecordComplete(const std::vector<std::byte>& b) {
  if (b.size() < 5) return false;
  size_t len = (std::to_integer<size_t>(b[3]) << 8) | std::to_integer<size_t>(b[4]);
  return b.size() >= 5 + len;
}

// The client connects to a bare IP address, so the expected name can only have come from the
// -servername extension.
TEST(SniffTLS, RealOpenSSLClient) {
  auto bytes = testing::FirstBytes(
      {"openssl", "s_client", "-connect", "127.0.0.1:{port}", "-servername", "openssl.example.test"}, RecordComplete);
  ASSERT_TRUE(RecordComplete(bytes)) << "openssl sent no ClientHello";
  auto r = SniffTLS(bytes);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->domain, "openssl.example.test");
}

TEST(SniffTLS, RealCurlClient) {
  // With --resolve curl connects to loopback but still puts the URL's host name in the hello.
  auto bytes = testing::FirstBytes({"curl", "-s", "-k", "--max-time", "5", "--resolve",
                                    "curl.example.test:{port}:127.0.0.1", "https://curl.example.test:{port}/"},
                                   RecordComplete);
  ASSERT_TRUE(RecordComplete(bytes)) << "curl sent no ClientHello";
  auto r = SniffTLS(bytes);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->domain, "curl.example.test");
}

}  // namespace
}  // namespace ondrix::common::protocol::tls
