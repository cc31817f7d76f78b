// Stack error codes (signed 8-bit) shared by every protocol block of the stack and by its callers.
//
// The numeric values cross the boundary to the bridge and must never change. Codes not used by
// the bridge are kept in the familiar numbering so that a value read in a log means one thing.
#pragma once

#include <cstdint>

namespace corvane::stack {

using err_t = std::int8_t;

enum err_enum_t : err_t {
  ERR_OK = 0,           // success
  ERR_MEM = -1,         // out of memory
  ERR_BUF = -2,         // buffer error
  ERR_TIMEOUT = -3,     // timeout
  ERR_RTE = -4,         // routing problem
  ERR_INPROGRESS = -5,  // operation in progress
  ERR_VAL = -6,         // illegal value / invalid state
  ERR_WOULDBLOCK = -7,  // operation would block
  ERR_USE = -8,         // address in use
  ERR_ALREADY = -9,     // already connecting
  ERR_ISCONN = -10,     // already connected
  ERR_CONN = -11,       // not connected (receive callback: data not taken now, keep it)
  ERR_IF = -12,         // low-level interface error
  ERR_ABRT = -13,       // connection aborted (the block has been freed)
  ERR_RST = -14,        // connection reset
  ERR_CLSD = -15,       // connection closed
  ERR_ARG = -16,        // illegal argument
};

// A short English name for logs ("ERR_MEM" style names are not user-facing).
const char* lwip_strerr(err_t err);

}  // namespace corvane::stack
