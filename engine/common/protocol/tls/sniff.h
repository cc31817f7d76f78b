// The TLS sniffer: recognises a ClientHello record and reads the host name it asks for (SNI).
//
// Pure: functions over the bytes a client sent first. Never reads outside them, keeps no state;
// every input gives a result or an error.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "common/result/result.h"

namespace ondrix::common::protocol::tls {

struct SniffHeader {
  std::string domain;  // the server name; may be empty

  std::string Protocol() const { return "tls"; }
  const std::string& Domain() const { return domain; }
};

// "not TLS header", "not client hello".
const corvane::Error& errNotTLS();
const corvane::Error& errNotClientHello();

// The server name of the ClientHello that starts the bytes; ErrNoClue while the record is
// incomplete.
corvane::Result<SniffHeader> SniffTLS(std::span<const std::byte> b);

// Reads the body of one handshake record (after its 5-byte header) into `h`.
corvane::Result<void> ReadClientHello(std::span<const std::byte> body, SniffHeader& h);

}  // namespace ondrix::common::protocol::tls
