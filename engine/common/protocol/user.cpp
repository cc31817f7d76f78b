// Account decoders, keyed by message type; filled at start, read afterwards.
#include "engine/common/protocol/user.h"

#include <map>
#include <mutex>
#include <string>

#include "engine/common/errors/errors.h"
#include "engine/common/serial/typed_message.h"

namespace ondrix::common::protocol {

namespace {

constexpr errors::Module newError{"common/protocol"};

struct Registry {
  std::mutex mu;
  std::map<std::string, AccountDecoder, std::less<>> decoders;
};

// Built on the first call, so a registration made during static initialisation finds a ready table
// whatever order the files are initialised in.
Registry& Accounts() {
  static Registry r;
  return r;
}

}  // namespace

corvane::Result<void> RegisterAccountType(const google::protobuf::Descriptor* type, AccountDecoder decoder) {
  Registry& r = Accounts();
  std::lock_guard lock(r.mu);
  // emplace leaves an existing entry alone, so after a clash the first decoder stays in force.
  if (!r.decoders.emplace(type->full_name(), std::move(decoder)).second) {
    return corvane::Fail(newError(type->full_name(), " is already registered").AtError());
  }
  return {};
}

corvane::Result<MemoryUser> ToMemoryUser(const ::ondrix::core::common::protocol::User& user) {
  if (!user.has_account()) return corvane::Fail(newError("Account missing").AtWarning());
  // Copied out under the lock and called after its release, so a slow decoder holds up no other
  // lookup and one that uses this registry does not deadlock.
  AccountDecoder decode;
  {
    Registry& r = Accounts();
    std::lock_guard lock(r.mu);
    auto it = r.decoders.find(user.account().type());
    if (it == r.decoders.end()) return corvane::Fail(newError("Unknown account type: ", user.account().type()));
    decode = it->second;
  }
  CORVANE_TRY(message, serial::GetInstance(user.account()));
  // The decoder only borrows the message, which is destroyed on return, so the account must not
  // keep references into it.
  CORVANE_TRY(account, decode(*message));
  return MemoryUser{std::move(account), user.email(), user.level()};
}

}  // namespace ondrix::common::protocol
