// ResponseReceiver: a Trellin connection's response bytes turned into payloads as they arrive,
// without ever waiting. The caller reads the connection into the regions Space offers (one read,
// however much is there), reports the count with Received, and Drain hands out every payload
// then complete. Buffer work only: no I/O, never blocks, never reads outside what it was given.
//
// The response header comes first; its decoder (and the keys it needs) lives only until the
// header is read. Bytes are held only while a header piece or a chunk is unfinished: the
// unfinished unit lies in one pooled buffer, a read takes exactly its rest there and what follows
// into a second buffer. So a chunk lies whole in one buffer, which is handed out as it is (no
// copy), and a flow between chunks holds no buffer at all. A payload smaller than the bytes that
// follow it is copied out instead (packed together in stream transfer).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/buffer.hpp>
#include <boost/container/small_vector.hpp>

#include "engine/common/buf/multi_buffer.h"
#include "engine/proxy/trellin/body.h"
#include "engine/proxy/trellin/response_header.h"

namespace ondrix::proxy::trellin {

class ResponseReceiver {
 public:
  // Datagrams handed out by one Drain in packet transfer.
  static constexpr int kMaxPackets = 16;

  ResponseReceiver(const ClientSession& s, SecurityType security, uint8_t option, TransferType t);
  ~ResponseReceiver();
  ResponseReceiver(ResponseReceiver&&) noexcept;

  using Regions = boost::container::small_vector<boost::asio::mutable_buffer, 2>;
  // Where the next read may put bytes, in order; never empty. Call only after Drain said no more.
  Regions Space();
  // n bytes went into the regions Space offered last (0: none came).
  void Received(size_t n);

  struct Drained {
    std::optional<ResponseHeader> header;  // the header, in the one call that completes it
    bool more = false;                     // stopped at kMaxPackets: call again before reading
  };
  // Decodes every complete unit held; payloads go to the end of `out`. Errors: the header's
  // decoder's (while HeaderRead is false) and the body reader's.
  corvane::Result<Drained> Drain(common::buf::MultiBuffer& out);

  bool HeaderRead() const { return header_ == nullptr; }
  // The body's end was read.
  bool Ended() const { return ended_; }
  // Bytes of an unfinished header or chunk are held or consumed: the connection must not end here.
  bool Mid() const;
  // Pooled buffers held now (two at most, none between chunks).
  int Held() const { return (cur_ ? 1 : 0) + (spare_ ? 1 : 0); }

 private:
  struct Header;
  // What the next unit needs: its size, and whether any part of it will do.
  BodyReader::Want Next() const;
  size_t HeldBytes() const { return cur_ ? static_cast<size_t>(cur_->Len()) : 0; }
  std::span<uint8_t> Front(size_t n);
  void Consume(size_t n);
  // The payload (inside the first `take` held bytes) to `out`, as the buffer it lies in or copied.
  void Deliver(std::span<uint8_t> payload, size_t take, common::buf::MultiBuffer& out);
  // Empty buffers go back to the pool; the spare's bytes become the current ones.
  void Settle();

  std::unique_ptr<Header> header_;
  std::unique_ptr<BodyReader> body_;
  SecurityType security_;
  uint8_t option_;
  TransferType transfer_;
  bool ended_ = false;
  common::buf::BufferPtr cur_;    // starts at the first byte not yet decoded
  common::buf::BufferPtr spare_;  // what a read took beyond the current unit
  size_t first_ = 0;              // the size of the first region Space offered last
};

}  // namespace ondrix::proxy::trellin
