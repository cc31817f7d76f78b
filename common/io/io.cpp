/*
 * Defines the shared stream errors and translates between them and asio error codes. The sentinels
 * are created on first use and recognised by kind, so the translations do not depend on their
 * texts.
 */
#include "common/io/io.h"

#include <boost/asio/error.hpp>

namespace corvane::io {
namespace {

const Error& sentinel(const char* text) {
  // The address of the error itself is its kind: unique per sentinel.
  auto* e = new Error(text);
  // Copies carry the pointer to this heap object as their kind, so the object is left allocated
  // and its address cannot be reused by another error.
  e->with_kind(e);
  return *e;
}

}  // namespace

const Error& ErrEOF() {
  static const Error& e = sentinel("EOF");
  return e;
}

const Error& ErrUnexpectedEOF() {
  static const Error& e = sentinel("unexpected EOF");
  return e;
}

const Error& ErrClosedPipe() {
  static const Error& e = sentinel("io: read/write on closed pipe");
  return e;
}

const Error& ErrCanceled() {
  static const Error& e = sentinel("context canceled");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error& e = sentinel("context deadline exceeded");
  return e;
}

bool IsCancellation(const Error& e) { return e.is(ErrCanceled()) || e.is(ErrDeadlineExceeded()); }

Error FromErrorCode(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::eof) return ErrEOF();
  if (ec == boost::asio::error::operation_aborted) return ErrCanceled();
  return Error(ec.message(), ec.value());
}

// The mapping loses detail: a passed deadline becomes operation_aborted, which FromErrorCode turns
// back into ErrCanceled.
boost::system::error_code ToErrorCode(const Error& e) {
  if (e.is(ErrEOF())) return boost::asio::error::eof;
  if (e.is(ErrClosedPipe())) return boost::asio::error::broken_pipe;
  if (IsCancellation(e)) return boost::asio::error::operation_aborted;
  return boost::asio::error::connection_aborted;
}

}  // namespace corvane::io
