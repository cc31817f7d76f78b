// The stack's TCP API for the bridge. Safe to include next to the system's <netinet/tcp.h>
// (which Asio pulls in): no name of the stack's TCP is a macro there.
#pragma once

#include "core/stack/tcp.h"
