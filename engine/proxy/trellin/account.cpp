/*
 * Turns a configured Trellin account into the one used at run time and picks the ID a flow
 * authenticates with. AsAccount does the conversion, and DecodeAccount wraps it in the general
 * account type for the protocol table, where it is registered during static initialisation.
 */
#include "engine/proxy/trellin/account.h"

#include "engine/common/dice/dice.h"
#include "engine/common/errors/errors.h"

namespace ondrix::proxy::trellin {

namespace {

constexpr common::errors::Module newError{"proxy/trellin"};

}  // namespace

const ID& MemoryAccount::AnyValidID() const {
  switch (AlterIDs_.size()) {
    case 0: return ID_;
    case 1: return AlterIDs_[0];
    default: return AlterIDs_[common::dice::Roll(static_cast<uint32_t>(AlterIDs_.size()))];
  }
}

// Only the primary UUID counts: alternative IDs and security may differ. Another account type
// fails the cast and is unequal.
bool MemoryAccount::Equals(const common::protocol::Account& other) const {
  auto* o = dynamic_cast<const MemoryAccount*>(&other);
  return o != nullptr && o->ID_.uuid == ID_.uuid;
}

corvane::Result<std::shared_ptr<MemoryAccount>> AsAccount(const ::ondrix::core::proxy::trellin::Account& a) {
  auto uuid = common::uuid::ParseString(a.id());
  if (!uuid) return corvane::Fail(newError("failed to parse ID").Base(uuid.take_error()).AtError());
  ID id = NewID(*uuid);
  // Made before id is moved into the account below.
  auto alter = NewAlterIDs(id, static_cast<uint16_t>(a.alter_id()));
  SecurityType s = a.has_security_settings() ? a.security_settings().type() : security::AUTO;
  if (s == security::AUTO) s = security::AES128_GCM;
  return std::make_shared<MemoryAccount>(std::move(id), std::move(alter), s);
}

// The account decoder of the protocol table (ServerSpec building turns typed accounts into
// runtime ones through it).
namespace {

corvane::Result<std::shared_ptr<common::protocol::Account>> DecodeAccount(
    const ::ondrix::core::proxy::trellin::Account& a) {
  CORVANE_TRY(account, AsAccount(a));
  return std::shared_ptr<common::protocol::Account>(std::move(account));
}

}  // namespace

// The initialiser does the registering. The unmangled external name lets other code refer to this
// object and so keep it linked in.
extern "C" const int ondrix_trellin_account_anchor =
    common::protocol::RegisterAccountTypeAtStart<::ondrix::core::proxy::trellin::Account>(&DecodeAccount);

}  // namespace ondrix::proxy::trellin
