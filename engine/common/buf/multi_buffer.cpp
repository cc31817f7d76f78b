/*
 * Joins, splits, copies and streams byte content spread over a list of owned buffers. Whole
 * buffers change lists by passing ownership, and bytes are copied only where a buffer has to be
 * filled, cut or flattened. Null entries may sit in a list and count as empty, so entries are
 * checked before use. The stream functions build on this: ReadAllToBytes flattens what ReadFrom
 * gathers, and WriteMultiBuffer sends buffer after buffer through WriteAllBytes.
 */
#include "engine/common/buf/multi_buffer.h"

#include <algorithm>
#include <cstring>

namespace ondrix::common::buf {

std::int32_t Len(const MultiBuffer& mb) {
  std::int32_t n = 0;
  for (const auto& b : mb) {
    if (b) n += b->Len();
  }
  return n;
}

bool IsEmpty(const MultiBuffer& mb) {
  return std::all_of(mb.begin(), mb.end(), [](const BufferPtr& b) { return IsEmpty(b); });
}

std::string String(const MultiBuffer& mb) {
  std::string s;
  for (const auto& b : mb) {
    if (b) s.append(b->String());
  }
  return s;
}

void MergeMulti(MultiBuffer& dest, MultiBuffer& src) {
  for (auto& b : src) dest.push_back(std::move(b));
  src.clear();
}

void MergeBytes(MultiBuffer& dest, std::span<const std::byte> bytes) {
  // Only the last buffer is topped up, since filling an earlier one would put the bytes out of
  // order.
  if (!dest.empty() && dest.back() && !dest.back()->IsFull()) {
    bytes = bytes.subspan(static_cast<std::size_t>(dest.back()->Write(bytes)));
  }
  while (!bytes.empty()) {
    BufferPtr b = New();
    bytes = bytes.subspan(static_cast<std::size_t>(b->Write(bytes)));
    dest.push_back(std::move(b));
  }
}

void ReleaseMulti(MultiBuffer& mb) { mb.clear(); }

std::int32_t Copy(const MultiBuffer& mb, std::span<std::byte> out) {
  std::size_t total = 0;
  for (const auto& b : mb) {
    if (!b) continue;
    auto src = b->Bytes();
    std::size_t n = std::min(src.size(), out.size() - total);
    if (n > 0) std::memcpy(out.data() + total, src.data(), n);
    total += n;
    if (total == out.size()) break;
  }
  return static_cast<std::int32_t>(total);
}

std::int32_t SplitBytes(MultiBuffer& mb, std::span<std::byte> out) {
  std::size_t total = 0;
  std::size_t consumed = 0;
  // With buffers of 3 and 5 bytes and room for 4, the first is emptied and counted in consumed,
  // and the second gives 1 byte and stays with 4. Buffers that were already empty are counted too
  // when the loop passes them.
  for (auto& b : mb) {
    if (total == out.size()) break;
    if (b) {
      auto r = b->Read(out.subspan(total));
      if (r) total += static_cast<std::size_t>(*r);
      if (!b->IsEmpty()) break;  // partly consumed: stays first in the rest
    }
    ++consumed;
  }
  mb.erase(mb.begin(), mb.begin() + static_cast<std::ptrdiff_t>(consumed));
  return static_cast<std::int32_t>(total);
}

std::int32_t SplitFirstBytes(MultiBuffer& mb, std::span<std::byte> out) {
  BufferPtr first = SplitFirst(mb);
  if (!first) return 0;
  auto r = first->Read(out);
  return r ? *r : 0;
}

BufferPtr SplitFirst(MultiBuffer& mb) {
  if (mb.empty()) return nullptr;
  BufferPtr b = std::move(mb.front());
  mb.erase(mb.begin());
  return b;
}

// When the first buffer alone is longer than `size`, its first `size` bytes are copied into a
// new buffer and it advances; otherwise whole buffers move while the total stays within `size`.
MultiBuffer SplitSize(MultiBuffer& mb, std::int32_t size) {
  MultiBuffer head;
  if (mb.empty()) return head;
  // The cut lies below the front buffer's length, so the head fits in one new buffer: 10 bytes
  // with size 4 leave 6 in place.
  if (mb.front() && mb.front()->Len() > size) {
    BufferPtr b = New();
    b->Write(mb.front()->BytesTo(size));
    mb.front()->Advance(size);
    head.push_back(std::move(b));
    return head;
  }
  std::int32_t total = 0;
  std::size_t moved = 0;
  for (auto& b : mb) {
    std::int32_t len = b ? b->Len() : 0;
    // Lengths 3, 4 and 5 with size 8 move the first two, 7 bytes in all, and the third stays.
    if (total + len > size) break;
    total += len;
    head.push_back(std::move(b));
    ++moved;
  }
  mb.erase(mb.begin(), mb.begin() + static_cast<std::ptrdiff_t>(moved));
  return head;
}

void Compact(MultiBuffer& mb) {
  if (mb.size() < 2) return;
  MultiBuffer out;
  for (auto& b : mb) {
    if (!b) continue;
    // The sum must stay under 65536: 40000 and 20000 merge, but 30000 more would make 90000 and
    // starts a new entry. The last entry of out is never null, because null entries are skipped
    // above.
    if (!out.empty() && out.back()->Len() + b->Len() < Size) {
      // A buffer that was read from has its free room after its end only: move its content to
      // the front first, so that the whole of `b` fits.
      if (out.back()->Avail() < b->Len()) out.back()->Rebase();
      out.back()->Write(b->Bytes());
      b.reset();
      continue;
    }
    out.push_back(std::move(b));
  }
  mb.swap(out);
}

asio::awaitable<std::pair<MultiBuffer, std::optional<Error>>> ReadFrom(ByteReader& r) {
  MultiBuffer mb;
  mb.reserve(16);
  for (;;) {
    BufferPtr b = New();
    // A read without an error added the full 65535 bytes, so the loop goes on with a new buffer
    // until an error or the end of the stream.
    IoResult res = co_await b->ReadFullFrom(r, kReadSize);
    if (!b->IsEmpty()) mb.push_back(std::move(b));
    if (res.err) {
      if (res.err->is(ErrEOF()) || res.err->is(ErrUnexpectedEOF())) co_return std::pair{std::move(mb), std::nullopt};
      co_return std::pair{std::move(mb), std::move(res.err)};
    }
  }
}

asio::awaitable<Result<std::vector<std::byte>>> ReadAllToBytes(ByteReader& r) {
  auto [mb, err] = co_await ReadFrom(r);
  if (err) co_return corvane::Fail(std::move(*err));
  std::vector<std::byte> out(static_cast<std::size_t>(Len(mb)));
  Copy(mb, out);
  co_return out;
}

asio::awaitable<std::pair<MultiBuffer, std::optional<Error>>> WriteMultiBuffer(ByteWriter& w, MultiBuffer mb) {
  std::size_t i = 0;
  for (; i < mb.size(); ++i) {
    if (!mb[i]) continue;
    auto r = co_await WriteAllBytes(w, mb[i]->Bytes());
    // Released as soon as its write ends, so it does not hold memory while later writes wait.
    mb[i].reset();
    if (!r) {
      mb.erase(mb.begin(), mb.begin() + static_cast<std::ptrdiff_t>(i + 1));
      co_return std::pair{std::move(mb), r.take_error()};
    }
  }
  mb.clear();
  co_return std::pair{std::move(mb), std::nullopt};
}

asio::awaitable<Result<void>> WriteAllBytes(ByteWriter& w, std::span<const std::byte> p) {
  while (!p.empty()) {
    IoResult res = co_await w.Write(p);
    // The min keeps subspan in range if a writer reports more than it was given.
    p = p.subspan(std::min(res.n, p.size()));
    if (res.err) co_return corvane::Fail(std::move(*res.err));
    // Without this, a writer that takes nothing and reports no error would keep the loop running
    // for ever.
    if (res.n == 0 && !p.empty()) co_return corvane::Fail(Error("short write"));
  }
  co_return corvane::Ok();
}

}  // namespace ondrix::common::buf
