/*
 * Pumps chunks or packets from a reader to a writer until one side reports an error. Each round of
 * the loops runs the hooks on the data, hands it to the writer and only then looks at the read
 * error, so data that arrives together with an error is still written. Errors are tagged with the
 * address of a side constant, and Finish turns an end of stream into success.
 */
#include "engine/common/buf/copy.h"

#include <boost/container/small_vector.hpp>

#include "engine/common/errors/errors.h"

namespace ondrix::common::buf {

namespace {

const Error kReadTimeout = Error("IO timeout").with_kind(&kReadTimeout);
const Error kNotTimeoutReader = Error("not a TimeoutReader").with_kind(&kNotTimeoutReader);
// Only the addresses of these two serve as tags; their values are not read.
constexpr char kReadSide = 'r';
constexpr char kWriteSide = 'w';

Error Mark(const void* side, Error inner) {
  Error e(inner.text());
  // Severity and path are copied before with_inner moves the original away, so that call comes
  // last.
  e.with_severity(inner.severity()).with_path(inner.path()).with_kind(side);
  e.with_inner(std::move(inner));
  return e;
}

Result<void> Finish(Error e) {
  if (errors::Cause(e).is(ErrEOF())) return corvane::Ok();
  return corvane::Fail(std::move(e));
}

}  // namespace

const Error& ErrReadTimeout() { return kReadTimeout; }
const Error& ErrNotTimeoutReader() { return kNotTimeoutReader; }

bool IsWriteError(const Error& e) { return e.kind() == &kWriteSide; }
bool IsReadError(const Error& e) { return e.kind() == &kReadSide; }

CopyOption UpdateActivity(signal::ActivityUpdater& timer) {
  // The timer is captured by reference and must outlive the copy that uses the hook.
  return {[&timer](const MultiBuffer&) { timer.Update(); }};
}

CopyOption CountSize(SizeCounter& counter) {
  return {[&counter](const MultiBuffer& mb) { counter.Size += Len(mb); }};
}

asio::awaitable<Result<void>> CopyWith(Reader& reader, Writer& writer, CopyOptions options) {
  for (;;) {
    ReadResult r = co_await reader.ReadMultiBuffer();
    if (!IsEmpty(r.mb)) {
      for (const auto& o : options) o.handler(r.mb);
      auto w = co_await writer.WriteMultiBuffer(std::move(r.mb));
      if (!w) co_return Finish(Mark(&kWriteSide, w.take_error()));
    }
    if (r.err) co_return Finish(Mark(&kReadSide, std::move(*r.err)));
  }
}

asio::awaitable<Result<void>> CopyPacketWith(LinkReader& reader, LinkWriter& writer, CopyOptions options) {
  for (;;) {
    PacketResult p = co_await reader.ReadPacket();
    if (!IsEmpty(p.buffer)) {
      if (!options.empty()) {
        // Hooks take a MultiBuffer, so the packet is lent to a one-element list and taken back
        // before the write.
        MultiBuffer view;
        view.push_back(std::move(p.buffer));
        for (const auto& o : options) o.handler(view);
        p.buffer = std::move(view.front());
      }
      auto w = co_await writer.WritePacket(std::move(p.buffer), p.addr);
      if (!w) co_return Finish(Mark(&kWriteSide, w.take_error()));
    }
    if (p.err) co_return Finish(Mark(&kReadSide, std::move(*p.err)));
  }
}

asio::awaitable<Result<void>> CopyOnceTimeout(Reader& reader, Writer& writer, std::chrono::steady_clock::duration d) {
  auto* tr = dynamic_cast<TimeoutReader*>(&reader);
  if (tr == nullptr) co_return corvane::Fail(kNotTimeoutReader);
  ReadResult r = co_await tr->ReadMultiBufferTimeout(d);
  // A read error ends the call before anything is written and is returned without a side mark.
  if (r.err) co_return corvane::Fail(std::move(*r.err));
  co_return co_await writer.WriteMultiBuffer(std::move(r.mb));
}

}  // namespace ondrix::common::buf
