/*
 * Puts a replay cache in front of a request pipe. Fill moves newly arrived bytes from the pipe
 * into the cache and shows the sniffer a copy, so it can run repeatedly over a growing prefix. The
 * stream reads call TakeCache first and turn to the pipe only when nothing is cached, which keeps
 * the byte order. The cache is touched under the mutex, and the pipe is called outside it.
 */
#include "engine/app/dispatcher/cached_reader.h"

#include <boost/asio/post.hpp>

#include "engine/common/buf/multi_buffer.h"

namespace ondrix::app::dispatcher {

namespace asio = boost::asio;

asio::awaitable<void> CachedReader::Fill(buf::BufferPtr& b, std::chrono::steady_clock::duration d) {
  auto r = co_await reader_->ReadMultiBufferTimeout(d);  // a time-out or an end only means no new bytes
  std::lock_guard lock(mu_);
  if (!buf::IsEmpty(r.mb)) {
    if (!cache_) cache_ = std::make_unique<buf::MultiBuffer>();
    buf::MergeMulti(*cache_, r.mb);
  } else {
    buf::ReleaseMulti(r.mb);
  }
  if (!cache_) {
    if (b) b->Clear();
    co_return;
  }
  if (!b) b = buf::New();
  b->Clear();
  auto space = b->Extend(65535);
  // Copying leaves the cache as it was: after 100 bytes and then 50 more, the second Fill gives
  // all 150 from the start.
  auto n = buf::Copy(*cache_, space);
  b->Resize(0, static_cast<std::int32_t>(n));
}

std::optional<buf::MultiBuffer> CachedReader::TakeCache() {
  std::lock_guard lock(mu_);
  if (!Cached()) return std::nullopt;
  buf::MultiBuffer out;
  buf::MergeMulti(out, *cache_);
  cache_.reset();
  return out;
}

asio::awaitable<buf::ReadResult> CachedReader::ReadMultiBuffer() {
  if (auto cached = TakeCache()) co_return buf::ReadResult{std::move(*cached), std::nullopt};
  co_return co_await reader_->ReadMultiBuffer();
}

asio::awaitable<buf::ReadResult> CachedReader::ReadMultiBufferTimeout(std::chrono::steady_clock::duration d) {
  if (auto cached = TakeCache()) co_return buf::ReadResult{std::move(*cached), std::nullopt};
  co_return co_await reader_->ReadMultiBufferTimeout(d);
}

bool CachedReader::TryReadMultiBuffer(buf::ReadResult& out) {
  if (auto cached = TakeCache()) {
    out.mb = std::move(*cached);
    return true;
  }
  return reader_->TryReadMultiBuffer(out);
}

asio::awaitable<buf::PacketResult> CachedReader::ReadPacket() { co_return buf::PacketResult{}; }

void CachedReader::NotifyReadable(const asio::any_io_executor& ex, std::function<void()> ready) {
  {
    std::lock_guard lock(mu_);
    if (Cached()) {
      // Posted rather than called, because ready may read at once and would then need the mutex
      // held here.
      asio::post(ex, std::move(ready));
      return;
    }
  }
  reader_->NotifyReadable(ex, std::move(ready));
}

void CachedReader::Interrupt() {
  {
    std::lock_guard lock(mu_);
    if (cache_) buf::ReleaseMulti(*cache_);
    cache_.reset();
  }
  reader_->Interrupt();
}

}  // namespace ondrix::app::dispatcher
