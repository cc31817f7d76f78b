// The DNS Client role, its optional per-family lookups, and DNS response codes as errors.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/common/net/address.h"
#include "engine/features/feature.h"

namespace ondrix::features::dns {

using IPList = std::vector<common::net::Address>;

class Client : public Feature {
 public:
  static constexpr FeatureType kType{"dns.Client"};
  const FeatureType& Type() const override { return kType; }
  virtual boost::asio::awaitable<corvane::Result<IPList>> LookupIP(std::string domain) = 0;
};

class IPv4Lookup : public virtual common::Object {
 public:
  virtual boost::asio::awaitable<corvane::Result<IPList>> LookupIPv4(std::string domain) = 0;
};

class IPv6Lookup : public virtual common::Object {
 public:
  virtual boost::asio::awaitable<corvane::Result<IPList>> LookupIPv6(std::string domain) = 0;
};

// A DNS response code carried as an error: "rcode: <n>".
corvane::Error RCodeError(uint16_t rcode);
// The code of the innermost cause when it is an RCodeError, else 0.
uint16_t RCodeFromError(const corvane::Error& e);

}  // namespace ondrix::features::dns
