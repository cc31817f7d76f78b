// The module consists of its generated configuration messages; this unit gives the library a body.
#include "engine/transport/config.pb.h"
