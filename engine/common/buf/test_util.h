// Test helpers: running a coroutine to completion, and scripted fake streams.
#pragma once

#include <deque>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/common/buf/io.h"

namespace ondrix::common::buf::testing {

// Runs `aw` on a fresh io_context until it finishes; rethrows what it throws.
template <class T>
T RunSync(asio::awaitable<T> aw) {
  asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  // co_spawn needs a default-constructible result, which Result<T> is not: store it ourselves.
  auto wrapper = [](asio::awaitable<T> inner, std::optional<T>& slot) -> asio::awaitable<void> {
    slot.emplace(co_await std::move(inner));
  };
  asio::co_spawn(io, wrapper(std::move(aw), out), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

inline std::vector<std::byte> ToBytes(std::string_view s) {
  auto b = std::as_bytes(std::span(s));
  return {b.begin(), b.end()};
}
inline std::string Text(std::span<const std::byte> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// A stream that returns scripted read results and records what is written to it; writes take at
// most `max_write` bytes per call, so gathered and repeated writes are exercised.
class FakeStream : public ByteReader, public ByteWriter, public RawConn, public SysConnHolder {
 public:
  struct Chunk {
    std::size_t n;  // bytes to deliver (filled with a running counter byte)
    std::optional<Error> err;
  };
  std::deque<Chunk> reads;
  std::string written;
  std::size_t max_write = static_cast<std::size_t>(-1);
  std::size_t write_calls = 0, readv_calls = 0;
  std::optional<Error> write_error;
  unsigned char next = 0;

  asio::awaitable<IoResult> Read(std::span<std::byte> p) override { co_return Take(p); }
  asio::awaitable<IoResult> ReadV(std::span<const asio::mutable_buffer> bufs) override {
    ++readv_calls;
    std::size_t total = 0;
    std::optional<Error> err;
    if (reads.empty()) co_return IoResult{0, ErrEOF()};
    Chunk& c = reads.front();
    for (const auto& b : bufs) {
      std::size_t n = std::min(b.size(), c.n - total);
      auto* d = static_cast<std::byte*>(b.data());
      for (std::size_t i = 0; i < n; ++i) d[i] = std::byte{next++};
      total += n;
    }
    err = c.err;
    reads.pop_front();
    co_return IoResult{total, err};
  }
  asio::awaitable<IoResult> Write(std::span<const std::byte> p) override {
    ++write_calls;
    if (write_error) co_return IoResult{0, write_error};
    std::size_t n = std::min(p.size(), max_write);
    written += Text(p.first(n));
    co_return IoResult{n, std::nullopt};
  }
  asio::awaitable<IoResult> WriteV(std::span<const asio::const_buffer> bufs) override {
    ++write_calls;
    if (write_error) co_return IoResult{0, write_error};
    std::size_t budget = max_write, total = 0;
    for (const auto& b : bufs) {
      std::size_t n = std::min(b.size(), budget - total);
      written.append(static_cast<const char*>(b.data()), n);
      total += n;
      if (total == budget) break;
    }
    co_return IoResult{total, std::nullopt};
  }
  Result<RawConn*> SysConn() override { return static_cast<RawConn*>(this); }

 private:
  IoResult Take(std::span<std::byte> p) {
    if (reads.empty()) return IoResult{0, ErrEOF()};
    Chunk& c = reads.front();
    std::size_t n = std::min(p.size(), c.n);
    for (std::size_t i = 0; i < n; ++i) p[i] = std::byte{next++};
    c.n -= n;
    IoResult r{n, std::nullopt};
    if (c.n == 0) {
      r.err = c.err;
      reads.pop_front();
    }
    return r;
  }
};

}  // namespace ondrix::common::buf::testing
