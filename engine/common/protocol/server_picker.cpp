/*
 * Hands out servers in turn, retrying from index 0 past the end; Size is read after GetServer,
 * which can shrink the list.
 */
#include "engine/common/protocol/server_picker.h"

namespace ondrix::common::protocol {

ServerSpecPtr RoundRobinServerPicker::PickServer() {
  std::lock_guard lock(mu_);
  uint32_t used = nextIndex_;
  ServerSpecPtr s = serverlist_->GetServer(used);
  if (!s) {
    used = 0;
    s = serverlist_->GetServer(0);
  }
  nextIndex_ = used + 1 < serverlist_->Size() ? used + 1 : 0;
  return s;
}

}  // namespace ondrix::common::protocol
