// Reads and writes that never wait, for code that runs on callbacks rather than in a coroutine
// (a relay's burst when its source is ready): either the operation is done at once or nothing
// happens and the caller takes the waiting path.
#pragma once

#include <optional>

#include "engine/common/buf/roles.h"

namespace ondrix::common::buf {

class NonBlockingReader {
 public:
  virtual ~NonBlockingReader() = default;
  // Takes what waits, or the end of the stream or its error, into `out`; false when a read would
  // wait (nothing is taken).
  virtual bool TryReadMultiBuffer(ReadResult& out) = 0;
};

class NonBlockingWriter {
 public:
  virtual ~NonBlockingWriter() = default;
  // Writes all of `mb` at once: the outcome, with `mb` taken (released on failure), or none when
  // the write would wait (`mb` is left as it was).
  virtual std::optional<Result<void>> TryWriteMultiBuffer(MultiBuffer& mb) = 0;
};

}  // namespace ondrix::common::buf
