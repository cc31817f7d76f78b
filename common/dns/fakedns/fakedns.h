// Fake DNS: answers A and AAAA queries locally with addresses taken in turn from a private
// range, and remembers which domain each address was handed out for, so that a later flow to
// such an address can be dialled by name.
//
// Owns the address-to-domain table and the allocation cursor (one mutex guards both) and the
// cache file "fakedns.cache" that keeps them across restarts. Never sends or receives anything
// itself: the flow handlers hand it queries and write its answers back.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result/result.h"

namespace corvane::dns::fakedns {

class FakeDns {
 public:
  virtual ~FakeDns() = default;
  // The answer to a plain A or AAAA query, or the error "cannot handle DNS request" (the
  // reason is logged at debug level).
  virtual Result<std::vector<std::byte>> GenerateFakeResponse(std::span<const std::byte> query) = 0;
  // Whether the address lies in the range; only its last four bytes are looked at.
  virtual bool IsFakeIP(const boost::asio::ip::address& ip) const = 0;
  // The domain the address was handed out for; empty when it has none.
  virtual std::string QueryDomain(const boost::asio::ip::address& ip) = 0;
  // Restore from and save to the cache file (nothing happens without a cache directory).
  virtual Result<void> Start() = 0;
  virtual Result<void> Stop() = 0;
};

// Error codes of NewSimpleFakeDns, so that callers can name the option at fault.
enum FakeDnsRangeError : int { kBadMinimum = 1, kBadMaximum = 2, kInvertedRange = 3 };

// Both bounds are IP address texts (IPv4 dotted or IPv6); an address counts by its last four
// bytes. Refuses an unparsable bound and a minimum above the maximum: such a range would hand
// every query the same address, which then would not count as fake.
Result<std::shared_ptr<FakeDns>> NewSimpleFakeDns(std::string_view min_ip, std::string_view max_ip,
                                                  std::string_view cache_dir);

// The last four bytes of the address's 16-byte form, big-endian (IPv4: its usual value).
std::uint32_t AddressInteger(const boost::asio::ip::address& ip);

// The process's fake DNS, or empty: written once by the fake DNS module's post-parse action
// before any flow exists, read afterwards by the handler set-up and by shutdown.
extern std::shared_ptr<FakeDns> fakeDns;

}  // namespace corvane::dns::fakedns
