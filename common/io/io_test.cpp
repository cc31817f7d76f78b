/*
 * Checks that the shared stream errors are told apart by kind and that asio codes map to them and
 * back.
 */
#include "common/io/io.h"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

namespace corvane::io {
namespace {

TEST(IoVocabulary, SentinelsCompareByKindNotByText) {
  // A copy keeps the kind and matches, while a new error with the same text "EOF" does not.
  EXPECT_TRUE(Error(ErrEOF()).is(ErrEOF()));
  EXPECT_FALSE(Error("EOF").is(ErrEOF()));
  EXPECT_FALSE(ErrEOF().is(ErrUnexpectedEOF()));
  EXPECT_FALSE(ErrClosedPipe().is(ErrEOF()));
  EXPECT_EQ(ErrClosedPipe().text(), "io: read/write on closed pipe");
  EXPECT_TRUE(IsCancellation(ErrCanceled()));
  EXPECT_TRUE(IsCancellation(ErrDeadlineExceeded()));
  EXPECT_FALSE(IsCancellation(ErrEOF()));
}

TEST(IoVocabulary, AsioCodesRoundTrip) {
  namespace e = boost::asio::error;
  EXPECT_TRUE(FromErrorCode(e::eof).is(ErrEOF()));
  EXPECT_TRUE(FromErrorCode(e::operation_aborted).is(ErrCanceled()));
  // A code without a sentinel keeps its number but has no kind, so it cannot be mistaken for one
  // of the shared errors.
  const Error reset = FromErrorCode(e::connection_reset);
  EXPECT_EQ(reset.code(), boost::system::error_code(e::connection_reset).value());
  EXPECT_EQ(reset.kind(), nullptr);

  EXPECT_EQ(ToErrorCode(ErrEOF()), boost::system::error_code(e::eof));
  EXPECT_EQ(ToErrorCode(ErrClosedPipe()), boost::system::error_code(e::broken_pipe));
  EXPECT_EQ(ToErrorCode(ErrDeadlineExceeded()), boost::system::error_code(e::operation_aborted));
  // An error of no known kind falls through to connection_aborted, whatever its text.
  EXPECT_EQ(ToErrorCode(Error("anything")), boost::system::error_code(e::connection_aborted));
}

}  // namespace
}  // namespace corvane::io
