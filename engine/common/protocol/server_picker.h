// Picks the server of each new flow from a ServerList, in turn. Thread-safe; the lock order is
// picker, then list.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "engine/common/protocol/server_spec.h"

namespace ondrix::common::protocol {

class RoundRobinServerPicker {
 public:
  explicit RoundRobinServerPicker(std::shared_ptr<ServerList> list) : serverlist_(std::move(list)) {}

  // None when the list is empty.
  ServerSpecPtr PickServer();

 private:
  std::mutex mu_;
  std::shared_ptr<ServerList> serverlist_;
  uint32_t nextIndex_ = 0;  // guarded by mu_
};

}  // namespace ondrix::common::protocol
