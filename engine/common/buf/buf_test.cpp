/*
 * Checks pooled buffers, the lists built from them, and the readers, writers and copy loop on top.
 * Stream tests script a FakeStream with the size and error of each read, run a coroutine to its
 * end with RunSync, and then look at the returned buffers or at what the stream recorded. FromText
 * builds input lists with known buffer boundaries, which the split and merge tests depend on. The
 * fixture compares the number of live buffers before and after each test, so a buffer that
 * outlives its test is a failure even when the data was right.
 */
#include <gtest/gtest.h>

#include "engine/common/buf/container.h"
#include "engine/common/buf/copy.h"
#include "engine/common/buf/pool.h"
#include "engine/common/buf/reader.h"
#include "engine/common/buf/readv_reader.h"
#include "engine/common/buf/test_util.h"
#include "engine/common/buf/writer.h"

namespace ondrix::common::buf {
namespace {

using testing::FakeStream;
using testing::RunSync;
using testing::Text;
using testing::ToBytes;

// Every test must give back every buffer it took, on success and error paths alike.
class BufTest : public ::testing::Test {
 protected:
  // The count is a baseline and not assumed to be zero, so buffers already held elsewhere in the
  // process do not matter. TearDown runs after the test body has returned, when its local lists
  // and readers are already destroyed; what is still counted then is a leak.
  void SetUp() override { live_ = LiveBuffers(); }
  void TearDown() override { EXPECT_EQ(LiveBuffers(), live_) << "buffers leaked"; }
  std::int64_t live_ = 0;
};

// Makes one buffer per part, so the caller decides where the boundaries fall: {"abc", "defg"}
// gives two buffers, never one of seven bytes. A part has to fit in a single buffer.
MultiBuffer FromText(std::initializer_list<std::string_view> parts) {
  MultiBuffer mb;
  for (auto p : parts) {
    BufferPtr b = New();
    b->WriteString(p);
    mb.push_back(std::move(b));
  }
  return mb;
}

// The sizes sit on each pool's limit and one past it. A request is rounded up to the pool's size,
// so 1025 yields 4096 bytes; 65537 is beyond the largest pool, GetPool returns null and Alloc
// hands out exactly what was asked.
TEST_F(BufTest, PoolsChooseBySize) {
  struct Case {
    std::size_t want;
    std::size_t pool;  // 0: none
  } cases[] = {{0, 1024},      {1, 1024},      {1024, 1024},   {1025, 4096},
               {16384, 16384}, {16385, 65536}, {65536, 65536}, {65537, 0}};
  for (auto c : cases) {
    BytePool* p = GetPool(c.want);
    EXPECT_EQ(p ? p->Size() : 0, c.pool) << c.want;
    Bytes a = Alloc(c.want);
    EXPECT_EQ(a.size, c.pool ? c.pool : c.want) << c.want;
    Free(std::move(a));
  }
  Free(Bytes{std::unique_ptr<std::byte[]>(new std::byte[100]), 100});  // too small for any pool: dropped
}

TEST_F(BufTest, BufferOperations) {
  BufferPtr b = New();
  EXPECT_TRUE(b->IsEmpty());
  EXPECT_TRUE(IsEmpty(BufferPtr()));  // an absent buffer is empty
  b->WriteString("hello world");
  EXPECT_EQ(b->Len(), 11);
  // Negative offsets count back from the end. With 11 bytes, -5 is index 6 and -1 is index 10, so
  // the range covers bytes 6 to 9, "worl". In the same way BytesTo(-6) stops at index 5.
  EXPECT_EQ(Text(b->BytesRange(-5, -1)), "worl");
  EXPECT_EQ(Text(b->BytesFrom(6)), "world");
  EXPECT_EQ(Text(b->BytesTo(-6)), "hello");
  b->Advance(6);
  EXPECT_EQ(b->String(), "world");
  // Offsets are relative to the current start, which Advance has moved to the "w". Resize(1, 3)
  // therefore keeps indexes 1 and 2 of "world".
  b->Resize(1, 3);
  EXPECT_EQ(b->String(), "or");
  b->SetByte(0, std::byte{'O'});
  EXPECT_EQ(b->Byte(0), std::byte{'O'});

  // The target is larger than the content: a short read of 2 bytes is a success. Only the next
  // read, on the emptied buffer, reports end of file.
  std::byte out[8];
  auto r = b->Read(out);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 2);
  EXPECT_TRUE(b->IsEmpty());
  auto eof = b->Read(out);
  ASSERT_FALSE(eof);
  EXPECT_TRUE(eof.error().is(ErrEOF()));

  std::vector<std::byte> big(Size + 10, std::byte{1});
  EXPECT_EQ(b->Write(big), Size);  // a read that took everything reset start, so all fits
  EXPECT_TRUE(b->IsFull());
  // Write answers a lack of room with a short count, while WriteByte has to fail, since a single
  // byte cannot be partly written.
  auto full = b->WriteByte(std::byte{2});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().text(), "buffer full");
}

// EXPECT_DEATH runs its statement in a child process, so the buffers taken there do not disturb
// this process's live count.
TEST_F(BufTest, BufferFatalsOnProgrammingErrors) {
  EXPECT_DEATH({ New()->Extend(Size + 1); }, "extending out of bound");
  EXPECT_DEATH({ New()->Resize(3, 2); }, "Invalid slice");
}

TEST_F(BufTest, MergeBytesFillsLastBufferThenAppends) {
  MultiBuffer mb;
  std::vector<std::byte> data(70000, std::byte{7});
  // The list starts empty, so buffers must be allocated here: 70000 bytes are 65536 in the first
  // and the remaining 4464 in the second.
  MergeBytes(mb, data);
  ASSERT_EQ(mb.size(), 2u);
  EXPECT_EQ(mb[0]->Len(), 65536);
  EXPECT_EQ(mb[1]->Len(), 4464);

  MultiBuffer partial = FromText({"ab"});
  auto tail = ToBytes("cdef");
  MergeBytes(partial, tail);
  ASSERT_EQ(partial.size(), 1u);  // went into the free space of the last buffer
  EXPECT_EQ(String(partial), "abcdef");
}

// A buffer that was read from (advanced) keeps its free room only after its end: merging into it
// must not lose what does not fit there. 2000 bytes go in, 2000 come out, in order.
TEST_F(BufTest, CompactKeepsEveryByteOfAnAdvancedBuffer) {
  MultiBuffer mb;
  BufferPtr first = New();
  std::vector<std::byte> fill(Size - 1536, std::byte{'-'});
  first->Write(fill);
  std::string head(1000, 'a');
  first->Write(std::as_bytes(std::span(head)));
  first->Advance(static_cast<std::int32_t>(fill.size()));  // 1000 bytes left, 536 free after them
  mb.push_back(std::move(first));
  // Only 536 of these 1000 bytes fit behind the first buffer's data, so a plain append would lose
  // 464. Using different letters for head and tail also exposes a wrong order, which the length
  // checks would miss.
  std::string tail(1000, 'b');
  MultiBuffer second = FromText({tail});
  MergeMulti(mb, second);
  ASSERT_EQ(Len(mb), 2000);
  Compact(mb);
  EXPECT_EQ(Len(mb), 2000);
  ASSERT_EQ(mb.size(), 1u);
  EXPECT_EQ(String(mb), head + tail);
}

TEST_F(BufTest, SplitFirstBytesKeepsOneDatagramAndLosesTheRest) {
  MultiBuffer mb;
  std::vector<std::byte> datagram(100, std::byte{'x'});
  MergeBytes(mb, datagram);
  MultiBuffer second = FromText({"next"});
  // MergeMulti moves whole buffers over and leaves the source empty. "next" keeps a buffer of its
  // own, and that boundary is what separates the two datagrams below.
  MergeMulti(mb, second);
  EXPECT_TRUE(second.empty());

  std::byte target[10];
  EXPECT_EQ(SplitFirstBytes(mb, target), 10);
  ASSERT_EQ(mb.size(), 1u);  // the other 90 bytes went with the first buffer
  EXPECT_EQ(String(mb), "next");
}

TEST_F(BufTest, SplitBytesSplitSizeAndCompact) {
  MultiBuffer mb = FromText({"abc", "defg", "hi"});
  std::byte out[5];
  // Takes all of "abc" and then "de" out of "defg", so a buffer may be left partly consumed at the
  // front of the list.
  EXPECT_EQ(SplitBytes(mb, out), 5);
  EXPECT_EQ(Text(out), "abcde");
  ASSERT_EQ(mb.size(), 2u);  // "fg" stays first
  EXPECT_EQ(String(mb), "fghi");

  MultiBuffer whole = FromText({"ab", "cd", "ef"});
  MultiBuffer head = SplitSize(whole, 5);
  EXPECT_EQ(String(head), "abcd");  // whole buffers while the total stays within 5
  EXPECT_EQ(String(whole), "ef");

  MultiBuffer big = FromText({"0123456789"});
  // Here the first buffer alone exceeds the limit. Returning only whole buffers would give an
  // empty list and no progress, so 4 bytes are cut from its front.
  MultiBuffer front = SplitSize(big, 4);
  EXPECT_EQ(String(front), "0123");
  EXPECT_EQ(String(big), "456789");

  MultiBuffer many = FromText({"a", "b", "c"});
  Compact(many);
  ASSERT_EQ(many.size(), 1u);
  EXPECT_EQ(String(many), "abc");
  EXPECT_EQ(SplitFirst(many)->String(), "abc");
  // SplitFirst hands the buffer to the caller and removes it from the list; once the list is empty
  // it returns null.
  EXPECT_EQ(SplitFirst(many), nullptr);

  MultiBuffer empties;
  empties.push_back(New());
  EXPECT_TRUE(IsEmpty(empties));  // a list of empty buffers is empty
  std::byte copy[4];
  MultiBuffer src = FromText({"wx", "yz!"});
  EXPECT_EQ(Copy(src, copy), 4);
  EXPECT_EQ(Text(copy), "wxyz");
  EXPECT_EQ(Len(src), 5);  // not consumed
}

TEST_F(BufTest, ReadFromReadsWholeStreamInReadSizedBuffers) {
  FakeStream s;
  // Each entry is the size of one read and the error delivered with it. The last 10 bytes arrive
  // together with end of file: they must be kept, and the end itself is not reported as an error.
  s.reads = {{70000, std::nullopt}, {10, ErrEOF()}};
  auto [mb, err] = RunSync(ReadFrom(s));
  EXPECT_FALSE(err);
  ASSERT_EQ(mb.size(), 2u);
  EXPECT_EQ(mb[0]->Len(), kReadSize);
  EXPECT_EQ(Len(mb), 70010);

  FakeStream empty;
  auto bytes = RunSync(ReadAllToBytes(empty));
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(bytes->empty());
}

TEST_F(BufTest, PacketReaderGivesUpAfterEmptyPayloads) {
  auto s = std::make_shared<FakeStream>();
  // The count must exceed the empty reads the reader puts up with. With too few, the script would
  // run out before the reader gave up and the error would be another one.
  for (int i = 0; i < 70; ++i) s->reads.push_back({0, std::nullopt});
  PacketReader r(s);
  ReadResult res = RunSync(r.ReadMultiBuffer());
  ASSERT_TRUE(res.err);
  EXPECT_EQ(res.err->text(), "Reader returns too many empty payloads.");
  EXPECT_TRUE(res.mb.empty());
}

// A full one-buffer read switches to batches of 4; a batch that fills 2 shrinks it to 2.
// A vectored read that fails hands out no data: its buffers are released and the error returned.
TEST_F(BufTest, ReadVReaderReleasesTheBuffersOfAFailedRead) {
  auto s = std::make_shared<FakeStream>();
  // The failing read reports 3000 bytes along with its error, so there is data in the buffers that
  // must not reach the caller.
  s->reads = {{Size, std::nullopt}, {3000, Error("connection reset")}};
  ReadVReader r(s, *s);
  ReadResult first = RunSync(r.ReadMultiBuffer());
  ASSERT_EQ(r.BatchSize(), 4u);
  first.mb.clear();
  // Sampled after the first result has been released, so the comparison below covers just the
  // buffers taken by the failing read.
  const auto live = LiveBuffers();
  ReadResult failed = RunSync(r.ReadMultiBuffer());
  ASSERT_TRUE(failed.err);
  EXPECT_EQ(failed.err->text(), "connection reset");
  EXPECT_TRUE(failed.mb.empty());
  EXPECT_EQ(LiveBuffers(), live);
}

TEST_F(BufTest, ReadVReaderAdaptsItsBatch) {
  auto s = std::make_shared<FakeStream>();
  // The first read fills its single buffer, so the batch grows from 1 to 4. The second fills one
  // buffer and all but 5 bytes of another, so the batch becomes 2. The third needs one buffer, and
  // the batch returns to 1.
  s->reads = {{Size, std::nullopt}, {2 * kReadSize - 5, std::nullopt}, {10, std::nullopt}};
  ReadVReader r(s, *s);
  EXPECT_EQ(r.BatchSize(), 1u);
  ReadResult first = RunSync(r.ReadMultiBuffer());
  EXPECT_EQ(Len(first.mb), Size);
  EXPECT_EQ(r.BatchSize(), 4u);
  ReadResult second = RunSync(r.ReadMultiBuffer());
  ASSERT_EQ(second.mb.size(), 2u);
  EXPECT_EQ(second.mb[0]->Len(), kReadSize);
  EXPECT_EQ(second.mb[1]->Len(), kReadSize - 5);
  EXPECT_EQ(r.BatchSize(), 2u);
  // Only the second read was vectored; with a batch of 1 the reader uses a plain read.
  EXPECT_EQ(s->readv_calls, 1u);
  ReadResult third = RunSync(r.ReadMultiBuffer());
  EXPECT_EQ(Len(third.mb), 10);
  EXPECT_EQ(r.BatchSize(), 1u);
  ReadResult end = RunSync(r.ReadMultiBuffer());
  ASSERT_TRUE(end.err);
  EXPECT_TRUE(end.err->is(ErrEOF()));

  AllocStrategy a;
  // Passing Current() back reports a completely filled batch, the case that makes it grow. Five
  // rounds are enough to reach the limit of 32.
  for (int i = 0; i < 5; ++i) a.Adjust(a.Current());
  EXPECT_EQ(a.Current(), 32u);  // clamped
}

// A reader that hands out its data together with end of file.
class OnceReader : public Reader {
 public:
  explicit OnceReader(std::string text) : text_(std::move(text)) {}
  asio::awaitable<ReadResult> ReadMultiBuffer() override {
    ReadResult r;
    // Without text the list stays empty instead of holding one empty buffer. Clearing text_
    // afterwards makes later calls return end of file alone.
    if (!text_.empty()) r.mb = FromText({text_});
    text_.clear();
    r.err = ErrEOF();
    co_return r;
  }

 private:
  std::string text_;
};

class CountingUpdater : public signal::ActivityUpdater {
 public:
  int updates = 0;
  void SetTimeout(std::chrono::steady_clock::duration) override {}
  void Update() override { ++updates; }
};

TEST_F(BufTest, CopyWritesDataThatCameWithEndOfFile) {
  OnceReader r("payload");
  auto out = std::make_shared<FakeStream>();
  SequentialWriter w(out);
  SizeCounter counter;
  CountingUpdater activity;
  // Copy has to write the list before it acts on the error that came with it, or the payload would
  // be lost. End of file then counts as success. One list gives one activity update and 7 counted
  // bytes.
  auto res = RunSync(Copy(r, w, CountSize(counter), UpdateActivity(activity)));
  EXPECT_TRUE(res);
  EXPECT_EQ(out->written, "payload");
  EXPECT_EQ(counter.Size, 7);
  EXPECT_EQ(activity.updates, 1);
}

TEST_F(BufTest, CopyMarksTheFailingSide) {
  OnceReader r("payload");
  auto out = std::make_shared<FakeStream>();
  out->write_error = Error("broken pipe");
  SequentialWriter w(out);
  auto res = RunSync(Copy(r, w));
  ASSERT_FALSE(res);
  // The mark tells a caller which side broke. The marked error keeps the original text and holds
  // the original as its inner error.
  EXPECT_TRUE(IsWriteError(res.error()));
  EXPECT_EQ(res.error().text(), "broken pipe");
  ASSERT_NE(res.error().inner(), nullptr);
  EXPECT_EQ(res.error().inner()->text(), "broken pipe");

  auto in = std::make_shared<FakeStream>();
  in->reads = {{5, Error("connection reset")}};
  SingleReader sr(in);
  auto rd = RunSync(Copy(sr, *Discard()));
  ASSERT_FALSE(rd);
  EXPECT_FALSE(IsWriteError(rd.error()));
  EXPECT_TRUE(IsReadError(rd.error()));
  EXPECT_EQ(rd.error().text(), "connection reset");

  // SingleReader offers no read with a timeout, so the call is refused with a distinct error that
  // callers can test for.
  auto once = RunSync(CopyOnceTimeout(sr, *Discard(), std::chrono::seconds(1)));
  ASSERT_FALSE(once);
  EXPECT_TRUE(once.error().is(ErrNotTimeoutReader()));
}

// Several buffers go out as gathered writes, resumed after every short write, in order.
TEST_F(BufTest, BufferToBytesWriterGathersAndResumesShortWrites) {
  auto out = std::make_shared<FakeStream>();
  // Forces short writes that end inside buffers and run across them. The parts add up to 1500 +
  // 1501 + 1502 = 4503 bytes, so 5 calls are expected; writing each buffer separately would take 2
  // calls each, 6 in all.
  out->max_write = 1000;
  auto w = NewWriter(out);
  ASSERT_NE(dynamic_cast<BufferToBytesWriter*>(w.get()), nullptr);
  MultiBuffer mb;
  std::string expect;
  for (int i = 0; i < 3; ++i) {
    std::string part(1500 + i, static_cast<char>('a' + i));
    expect += part;
    MultiBuffer one = FromText({part});
    MergeMulti(mb, one);
  }
  ASSERT_TRUE(RunSync(w->WriteMultiBuffer(std::move(mb))));
  EXPECT_EQ(out->written, expect);
  EXPECT_EQ(out->write_calls, (expect.size() + 999) / 1000);
}

TEST_F(BufTest, BufferedWriterCollectsUntilFlush) {
  auto out = std::make_shared<FakeStream>();
  auto inner = std::make_shared<SequentialWriter>(out);
  BufferedWriter w(inner, out);
  auto hello = ToBytes("hello ");
  auto world = ToBytes("world");
  EXPECT_EQ(RunSync(w.Write(hello)).n, hello.size());
  EXPECT_EQ(RunSync(w.Write(world)).n, world.size());
  // Nothing may reach the stream yet. Both writes then leave in a single call when buffering is
  // switched off, and later buffers pass straight through.
  EXPECT_EQ(out->write_calls, 0u);
  ASSERT_TRUE(RunSync(w.SetBuffered(false)));  // flushes
  EXPECT_EQ(out->written, "hello world");
  EXPECT_EQ(out->write_calls, 1u);
  ASSERT_TRUE(RunSync(w.WriteMultiBuffer(FromText({"!"}))));
  EXPECT_EQ(out->written, "hello world!");
}

// Close writes out what is held before it closes the writer underneath: nothing is dropped.
TEST_F(BufTest, BufferedWriterCloseFlushesFirst) {
  struct ClosableSink : Writer, Closable {
    std::string got;
    bool closed = false;
    bool closedBeforeData = false;
    asio::awaitable<Result<void>> WriteMultiBuffer(MultiBuffer mb) override {
      // The collected text would look the same if Close came first, so the sink records the order
      // itself.
      if (closed) closedBeforeData = true;
      got += String(mb);
      co_return corvane::Ok();
    }
    Result<void> Close() override {
      closed = true;
      return corvane::Ok();
    }
  };
  auto sink = std::make_shared<ClosableSink>();
  auto w = NewBufferedWriter(sink);
  auto held = ToBytes("held bytes");
  EXPECT_EQ(RunSync(w->Write(held)).n, held.size());
  EXPECT_TRUE(sink->got.empty());
  ASSERT_TRUE(RunSync(w->Close()));
  EXPECT_EQ(sink->got, "held bytes");
  EXPECT_TRUE(sink->closed);
  EXPECT_FALSE(sink->closedBeforeData);
}

TEST_F(BufTest, BufferedReaderSplitsWhatItHolds) {
  auto in = std::make_shared<FakeStream>();
  in->reads = {{6, std::nullopt}, {3, ErrEOF()}};
  BufferedReader r(NewReader(in));
  std::byte two[2];
  // The reader pulls all 6 bytes from the stream, hands out 2 and holds 4. ReadAtMost(3) and
  // ReadByte are then served from those.
  EXPECT_EQ(RunSync(r.Read(two)).n, 2u);
  EXPECT_EQ(r.BufferedBytes(), 4);
  ReadResult most = RunSync(r.ReadAtMost(3));
  EXPECT_EQ(Len(most.mb), 3);
  auto b = RunSync(r.ReadByte());
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, std::byte{5});  // bytes count up from 0
  auto sink = std::make_shared<FakeStream>();
  // Nothing is held any more, so the 3 bytes come from the stream's second read. The end of file
  // that arrives with them finishes the transfer without an error.
  auto [n, err] = RunSync(r.WriteTo(sink));
  EXPECT_FALSE(err);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(sink->written.size(), 3u);
}

// This stream and the next also inherit FakeStream's raw connection, so the test shows that
// datagram boundaries and ready-made buffer ends take precedence over vectored access.
class PacketStream : public FakeStream, public PacketConn {};
class BufferStream : public FakeStream, public Reader, public Writer {
 public:
  asio::awaitable<ReadResult> ReadMultiBuffer() override { co_return ReadResult{}; }
  asio::awaitable<Result<void>> WriteMultiBuffer(MultiBuffer) override { co_return corvane::Ok(); }
};
// Built without FakeStream on purpose: it offers byte reads and writes only, which leads to the
// fallback adapters.
class PlainStream : public ByteReader, public ByteWriter {
 public:
  asio::awaitable<IoResult> Read(std::span<std::byte>) override { co_return IoResult{0, ErrEOF()}; }
  asio::awaitable<IoResult> Write(std::span<const std::byte> p) override { co_return IoResult{p.size(), std::nullopt}; }
};

TEST_F(BufTest, NewReaderAndNewWriterPickByWhatTheStreamOffers) {
  auto already = std::make_shared<BufferStream>();
  EXPECT_EQ(NewReader(already).get(), static_cast<Reader*>(already.get()));
  EXPECT_EQ(NewWriter(already).get(), static_cast<Writer*>(already.get()));
  auto datagrams = std::make_shared<PacketStream>();
  EXPECT_NE(dynamic_cast<PacketReader*>(NewReader(datagrams).get()), nullptr);
  EXPECT_NE(dynamic_cast<SequentialWriter*>(NewWriter(datagrams).get()), nullptr);
  auto socket = std::make_shared<FakeStream>();  // exposes a raw connection
  // The choice for a raw connection depends on UseReadv(), so the result is compared with that
  // instead of a fixed answer.
  EXPECT_EQ(dynamic_cast<ReadVReader*>(NewReader(socket).get()) != nullptr, UseReadv());
  EXPECT_NE(dynamic_cast<BufferToBytesWriter*>(NewWriter(socket).get()), nullptr);
  auto plain = std::make_shared<PlainStream>();
  EXPECT_NE(dynamic_cast<SingleReader*>(NewReader(plain).get()), nullptr);
  EXPECT_NE(dynamic_cast<SequentialWriter*>(NewWriter(plain).get()), nullptr);
}

// Readers and writers share ownership of their stream: the stream lives while any of them does,
// and goes when the last one does.
TEST_F(BufTest, ReadersAndWritersKeepTheirStreamAlive) {
  std::weak_ptr<FakeStream> watch;
  std::shared_ptr<Reader> r;
  std::shared_ptr<Writer> w;
  {
    auto s = std::make_shared<FakeStream>();
    s->reads = {{3, std::nullopt}};
    // A weak pointer observes without owning. Once the block ends and s is gone, the reader and
    // the writer are the only owners left.
    watch = s;
    r = NewReader(s);
    w = NewWriter(s);
  }
  ASSERT_FALSE(watch.expired());
  ReadResult got = RunSync(r->ReadMultiBuffer());
  EXPECT_EQ(Len(got.mb), 3);
  ASSERT_TRUE(RunSync(w->WriteMultiBuffer(FromText({"out"}))));
  EXPECT_EQ(watch.lock()->written, "out");
  r.reset();
  EXPECT_FALSE(watch.expired());
  w.reset();
  EXPECT_TRUE(watch.expired());
}

TEST_F(BufTest, MultiBufferContainerIsStreamAndBufferEnds) {
  MultiBufferContainer c;
  auto in = ToBytes("stream");
  EXPECT_EQ(RunSync(c.Write(in)).n, in.size());
  ASSERT_TRUE(RunSync(c.WriteMultiBuffer(FromText({" and buffers"}))));
  std::byte six[6];
  // Bytes and buffers written share one ordered store. Reading exactly 6 bytes takes "stream" and
  // leaves the rest for the buffer end.
  EXPECT_EQ(RunSync(c.Read(six)).n, 6u);
  EXPECT_EQ(Text(six), "stream");
  ReadResult rest = RunSync(c.ReadMultiBuffer());
  EXPECT_EQ(String(rest.mb), " and buffers");
  auto eof = RunSync(c.Read(six));
  ASSERT_TRUE(eof.err);
  EXPECT_TRUE(eof.err->is(ErrEOF()));
  // End of file from an empty container is not final: it accepts data again. Close must then
  // release that data itself, which Held() shows before the container is destroyed.
  ASSERT_TRUE(RunSync(c.WriteMultiBuffer(FromText({"dropped"}))));
  ASSERT_TRUE(c.Close());
  EXPECT_TRUE(c.Held().empty());
}

}  // namespace
}  // namespace ondrix::common::buf
