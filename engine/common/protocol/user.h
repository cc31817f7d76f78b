// The user of a flow that an inbound authenticated.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace ondrix::common::protocol {

// A protocol-specific account (credentials and the like).
class Account {
 public:
  virtual ~Account() = default;
  virtual bool Equals(const Account& other) const = 0;
};

struct MemoryUser {
  std::shared_ptr<protocol::Account> Account;
  std::string Email;
  uint32_t Level = 0;
};

}  // namespace ondrix::common::protocol
