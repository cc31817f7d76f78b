// The stack's TCP API for the bridge. The system's <netinet/tcp.h>, which Asio pulls in, defines
// TCP_MSS_DEFAULT as a macro that collides with the stack's constant of that name; nothing in
// the bridge uses the system's macro.
#pragma once

#ifdef TCP_MSS_DEFAULT
#undef TCP_MSS_DEFAULT
#endif
#include "core/stack/tcp.h"
