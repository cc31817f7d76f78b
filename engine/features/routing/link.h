// Link: one side's view of a flow's two pipes (reads one, writes the other).
//
// It lives beside the routing roles that hand it out (Dispatcher, outbound Handler) and names only
// the reader and writer roles of engine/common, so the roles never depend on the pipe that
// implements them.
#pragma once

#include <memory>

#include "engine/common/buf/roles.h"

namespace ondrix::features::routing {

struct Link {
  std::shared_ptr<common::buf::LinkReader> Reader;
  std::shared_ptr<common::buf::LinkWriter> Writer;
};

}  // namespace ondrix::features::routing

namespace ondrix::transport {
// The name the transport side has always used for it.
using Link = features::routing::Link;
}  // namespace ondrix::transport
