// The Trellin account in use (primary ID, alternative IDs, body security), made from the
// configured Account message. Pure apart from the random choice of an alternative ID.
#pragma once

#include <memory>
#include <vector>

#include "common/result/result.h"
#include "engine/common/protocol/headers.pb.h"
#include "engine/common/protocol/user.h"
#include "engine/proxy/trellin/account.pb.h"
#include "engine/proxy/trellin/id.h"

namespace ondrix::proxy::trellin {

using SecurityType = ::ondrix::core::common::protocol::SecurityType;
namespace security = ::ondrix::core::common::protocol;  // SecurityType values: security::AES128_GCM

class MemoryAccount : public common::protocol::Account {
 public:
  MemoryAccount(ID id, std::vector<ID> alter_ids, SecurityType security)
      : ID_(std::move(id)), AlterIDs_(std::move(alter_ids)), Security_(security) {}

  // The primary ID (its cmdKey encrypts every request header).
  const trellin::ID& Primary() const { return ID_; }
  const std::vector<trellin::ID>& AlterIDs() const { return AlterIDs_; }
  SecurityType Security() const { return Security_; }

  // The ID a flow authenticates with: the primary without alternatives, else one of them.
  const trellin::ID& AnyValidID() const;
  bool Equals(const common::protocol::Account& other) const override;

 private:
  trellin::ID ID_;
  std::vector<trellin::ID> AlterIDs_;
  SecurityType Security_;
};

// "failed to parse ID" (Error) wrapping the UUID error; AUTO or no security gives AES128_GCM.
corvane::Result<std::shared_ptr<MemoryAccount>> AsAccount(const ::ondrix::core::proxy::trellin::Account& a);

}  // namespace ondrix::proxy::trellin
