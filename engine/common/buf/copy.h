// Copy loops between readers and writers, with activity and size hooks.
//
// A copy ends at the end of the stream (no error), or with the first read or write error. Errors
// are marked by side (IsWriteError) and keep the underlying error as their inner error and its
// text. Buffers read are always written or released.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>

#include <boost/container/small_vector.hpp>

#include "engine/common/buf/roles.h"
#include "engine/common/signal/activity_timer.h"

namespace ondrix::common::buf {

struct SizeCounter {
  std::int64_t Size = 0;
};

// A hook called with every non-empty read.
struct CopyOption {
  std::function<void(const MultiBuffer&)> handler;
};

CopyOption UpdateActivity(signal::ActivityUpdater& timer);
CopyOption CountSize(SizeCounter& counter);

using CopyOptions = boost::container::small_vector<CopyOption, 2>;

asio::awaitable<Result<void>> CopyWith(Reader& reader, Writer& writer, CopyOptions options);
asio::awaitable<Result<void>> CopyPacketWith(LinkReader& reader, LinkWriter& writer, CopyOptions options);

// Copy (reader, writer, options...): the options are kept in the coroutine's own frame.
template <class... O>
asio::awaitable<Result<void>> Copy(Reader& reader, Writer& writer, O... options) {
  return CopyWith(reader, writer, CopyOptions{std::move(options)...});
}
template <class... O>
asio::awaitable<Result<void>> CopyPacket(LinkReader& reader, LinkWriter& writer, O... options) {
  return CopyPacketWith(reader, writer, CopyOptions{std::move(options)...});
}
// One timed read and one write. The reader must also be a TimeoutReader.
asio::awaitable<Result<void>> CopyOnceTimeout(Reader& reader, Writer& writer, std::chrono::steady_clock::duration d);

bool IsWriteError(const Error& e);
bool IsReadError(const Error& e);

const Error& ErrReadTimeout();       // "IO timeout"
const Error& ErrNotTimeoutReader();  // "not a TimeoutReader"

}  // namespace ondrix::common::buf
