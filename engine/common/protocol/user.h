// The user of a flow (an inbound authenticated one, or the one an outbound speaks as), and the
// table that turns a protocol's typed account message into its runtime account.
//
// Protocols register their account decoder at start, like configuration creators; nothing on
// the data path touches protobuf messages.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/result/result.h"
#include "engine/common/protocol/user.pb.h"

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

using AccountDecoder = std::function<corvane::Result<std::shared_ptr<Account>>(const google::protobuf::Message&)>;

// "<type> is already registered" for a second decoder of the same type.
corvane::Result<void> RegisterAccountType(const google::protobuf::Descriptor* type, AccountDecoder decoder);

// For a module's start-up registration; a clash is a bug in the build and ends the process.
template <class T, class F>
int RegisterAccountTypeAtStart(F decode) {
  auto r = RegisterAccountType(T::descriptor(), [decode = std::move(decode)](const google::protobuf::Message& m) {
    return decode(static_cast<const T&>(m));
  });
  if (!r) std::abort();
  return 1;
}

// "Account missing" (Warning) without an account; "Unknown account type: <name>" when no
// decoder is registered for it; otherwise the decoder's error.
corvane::Result<MemoryUser> ToMemoryUser(const ::ondrix::core::common::protocol::User& user);

}  // namespace ondrix::common::protocol
