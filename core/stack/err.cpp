/*
 * Turns a stack error code into a short English text; the results are string literals, so a caller
 * may keep the pointer and must not free it.
 */
#include "core/stack/err.h"

namespace corvane::stack {

const char* lwip_strerr(err_t err) {
  switch (err) {
    case ERR_OK: return "ok";
    case ERR_MEM: return "out of memory";
    case ERR_BUF: return "buffer error";
    case ERR_TIMEOUT: return "timeout";
    case ERR_RTE: return "routing problem";
    case ERR_INPROGRESS: return "operation in progress";
    case ERR_VAL: return "illegal value";
    case ERR_WOULDBLOCK: return "operation would block";
    case ERR_USE: return "address in use";
    case ERR_ALREADY: return "already connecting";
    case ERR_ISCONN: return "already connected";
    case ERR_CONN: return "not connected";
    case ERR_IF: return "low-level netif error";
    case ERR_ABRT: return "connection aborted";
    case ERR_RST: return "connection reset";
    case ERR_CLSD: return "connection closed";
    case ERR_ARG: return "illegal argument";
  }
  // Reached only by a value that matches no case above, so the result is a printable string and
  // never null.
  return "unknown error";
}

}  // namespace corvane::stack
