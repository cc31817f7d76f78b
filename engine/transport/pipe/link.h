// Link: one side's view of a flow's two pipes (reads one, writes the other).
#pragma once

#include <memory>

#include "engine/common/buf/roles.h"

namespace ondrix::transport {

struct Link {
  std::shared_ptr<common::buf::LinkReader> Reader;
  std::shared_ptr<common::buf::LinkWriter> Writer;
};

}  // namespace ondrix::transport
