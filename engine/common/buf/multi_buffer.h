// MultiBuffer: an ordered list of owned buffers, the unit readers, writers and pipes exchange.
//
// The list keeps up to sixteen buffers inline, so passing chunks around allocates nothing. Every
// operation that drops a buffer releases it; "rest" results are the buffers still owned.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>
#include <span>
#include <string>
#include <utility>

#include <boost/container/small_vector.hpp>

#include "engine/common/buf/buffer.h"

namespace ondrix::common::buf {

// Sixteen inline slots hold a full default-sized pipe (512 KiB plus one write) without a heap list.
using MultiBuffer = boost::container::small_vector<BufferPtr, 16>;

std::int32_t Len(const MultiBuffer& mb);
// True when every buffer is empty (also for a list of empty buffers).
bool IsEmpty(const MultiBuffer& mb);
std::string String(const MultiBuffer& mb);

// Appends src's buffers to dest; src ends empty.
void MergeMulti(MultiBuffer& dest, MultiBuffer& src);
// Fills the free space of dest's last buffer, then appends new buffers filled up to Size bytes.
void MergeBytes(MultiBuffer& dest, std::span<const std::byte> bytes);
void ReleaseMulti(MultiBuffer& mb);
// Copies the content in order without consuming it, stopping when `out` is full.
std::int32_t Copy(const MultiBuffer& mb, std::span<std::byte> out);
// Consumes from the front into `out`; fully consumed buffers are released.
std::int32_t SplitBytes(MultiBuffer& mb, std::span<std::byte> out);
// Takes the first buffer, copies what fits of it into `out` and releases it; the remainder of
// that buffer is lost (one datagram per read on a packet stream).
std::int32_t SplitFirstBytes(MultiBuffer& mb, std::span<std::byte> out);
// Removes and returns the first buffer (null when none).
BufferPtr SplitFirst(MultiBuffer& mb);
// Removes and returns a head of at most `size` bytes (see the header of multi_buffer.cpp).
MultiBuffer SplitSize(MultiBuffer& mb, std::int32_t size);
// Merges each buffer into its predecessor while the two fit in one buffer.
void Compact(MultiBuffer& mb);

// Reads the whole stream: end of file (also unexpected) ends it without error.
asio::awaitable<std::pair<MultiBuffer, std::optional<Error>>> ReadFrom(ByteReader& r);
// ReadFrom, then everything in one new array (empty for an empty stream).
asio::awaitable<Result<std::vector<std::byte>>> ReadAllToBytes(ByteReader& r);
// Writes buffer by buffer until a write fails; returns the unwritten rest and the error.
asio::awaitable<std::pair<MultiBuffer, std::optional<Error>>> WriteMultiBuffer(ByteWriter& w, MultiBuffer mb);
// Writes until all bytes are out or a write fails.
asio::awaitable<Result<void>> WriteAllBytes(ByteWriter& w, std::span<const std::byte> p);

}  // namespace ondrix::common::buf
