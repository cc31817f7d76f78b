// The start-up steps, the packet pump and the shutdown, each run on its own: the pump against the
// real stack with a scripted device in place of the TUN, the others with the registry's tables.
#include "cmd/corvane/startup.h"
#include "core/bridge_errors.h"

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/corvane/registry.h"
#include "common/dns/fakedns/fakedns.h"
#include "filter/icmp_echo_filter.h"
#include "filter/icmp_relay_filter.h"

namespace corvane::cmd {
namespace {

using Packet = std::vector<std::byte>;

Packet bytes(std::initializer_list<int> values) {
  Packet p;
  for (int v : values) p.push_back(static_cast<std::byte>(v));
  return p;
}

std::uint16_t checksum(std::span<const std::byte> data) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    sum += (std::to_integer<std::uint32_t>(data[i]) << 8) | std::to_integer<std::uint32_t>(data[i + 1]);
  }
  if (data.size() % 2) sum += std::to_integer<std::uint32_t>(data.back()) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

void put16(Packet& p, std::size_t at, std::uint16_t v) {
  p[at] = static_cast<std::byte>(v >> 8);
  p[at + 1] = static_cast<std::byte>(v & 0xFF);
}

// An IPv4 ICMP echo request 10.255.0.2 -> 198.51.100.7 with identifier 0x1234.
Packet echoRequest(std::uint16_t sequence) {
  Packet p(20 + 8 + 4, std::byte{0});
  p[0] = std::byte{0x45};
  put16(p, 2, static_cast<std::uint16_t>(p.size()));
  p[8] = std::byte{64};
  p[9] = std::byte{1};
  const int src[] = {10, 255, 0, 2}, dst[] = {198, 51, 100, 7};
  for (int i = 0; i < 4; ++i) {
    p[12 + i] = static_cast<std::byte>(src[i]);
    p[16 + i] = static_cast<std::byte>(dst[i]);
  }
  put16(p, 10, checksum(std::span(p).first(20)));
  p[20] = std::byte{8};
  put16(p, 24, 0x1234);
  put16(p, 26, sequence);
  for (int i = 0; i < 4; ++i) p[28 + i] = static_cast<std::byte>('a' + i);
  put16(p, 22, checksum(std::span(p).subspan(20)));
  return p;
}

// A device that hands out scripted reads and then reports end of stream (or a read error).
class scriptedDevice final : public tun::TunDevice {
 public:
  explicit scriptedDevice(std::deque<Packet> reads, std::optional<Error> last = std::nullopt)
      : reads_(std::move(reads)), last_(std::move(last)) {}
  Result<std::size_t> Read(std::span<std::byte> buf) override {
    if (reads_.empty()) {
      if (last_) return Fail(*last_);
      return std::size_t{0};
    }
    Packet p = std::move(reads_.front());
    reads_.pop_front();
    const std::size_t n = std::min(p.size(), buf.size());
    std::copy_n(p.begin(), n, buf.begin());
    return n;
  }
  Result<std::size_t> Write(std::span<const std::byte> packet) override { return packet.size(); }
  Result<void> Close() override { return Ok(); }
  const std::string& Name() const override { return name_; }
  int Fd() const override { return -1; }

 private:
  std::deque<Packet> reads_;
  std::optional<Error> last_;
  std::string name_ = "scripted";
};

// A writer that answers every packet with the next scripted outcome.
class scriptedWriter final : public filter::PacketWriter {
 public:
  explicit scriptedWriter(std::deque<Result<std::size_t>> outcomes) : outcomes_(std::move(outcomes)) {}
  Result<std::size_t> Write(std::span<const std::byte> packet) override {
    ++writes;
    if (outcomes_.empty()) return packet.size();
    auto next = outcomes_.front();
    outcomes_.pop_front();
    return next;
  }
  int writes = 0;

 private:
  std::deque<Result<std::size_t>> outcomes_;
};

struct StackFixture : ::testing::Test {
  void SetUp() override {
    auto created = core::NewLWIPStack();
    ASSERT_TRUE(created) << created.error().text();
    stack = *created;
    core::RegisterOutputFn([this](std::span<const std::byte> p) -> Result<std::size_t> {
      std::lock_guard lock(mu);
      sent.emplace_back(p.begin(), p.end());
      return p.size();
    });
  }
  std::vector<Packet> sentPackets() {
    std::lock_guard lock(mu);
    return sent;
  }
  std::shared_ptr<core::LWIPStack> stack;
  std::mutex mu;
  std::vector<Packet> sent;
};

// Junk between two pings: each junk packet is dropped and counted, both pings are answered, and
// the pump ends quietly at the end of the stream.
TEST_F(StackFixture, PumpDropsPacketsTheStackRefusesAndGoesOn) {
  Packet huge(1600, std::byte{0});  // longer than the MTU, its IP length field 0
  huge[0] = std::byte{0x45};
  scriptedDevice dev({
      echoRequest(1),
      bytes({0x50, 0, 0, 20, 0, 0, 0, 0, 64, 1}),  // version 5
      bytes({0x00}),                               // version 0, one byte
      bytes({0x45, 0, 0, 9, 0, 0, 0, 0, 64}),      // 9-byte IPv4
      bytes({0x60, 0, 0, 0, 0, 0}),                // 6-byte IPv6
      bytes({0xF5, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}),
      huge,
      echoRequest(2),
  });
  stackWriter writer(*stack);
  filter::DropCounter drops;
  auto pumped = pumpPackets(dev, writer, drops);
  ASSERT_TRUE(pumped) << pumped.error().text();
  EXPECT_GE(drops.total(), 5u);  // the first five junk packets at least; the stack may take `huge`
  std::vector<Packet> replies;
  for (auto& p : sentPackets()) {
    if (p.size() >= 28 && p[9] == std::byte{1} && p[20] == std::byte{0}) replies.push_back(p);
  }
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0][27], std::byte{1});
  EXPECT_EQ(replies[1][27], std::byte{2});
}

// The utun device's short frames: each is dropped and counted like a packet the stack refuses,
// and the pump reads on instead of taking it for the end of the stream.
TEST(Pump, MalformedFramesAreDroppedAndCountedNotTheEndOfTheStream) {
  class framesDevice final : public tun::TunDevice {
   public:
    Result<std::size_t> Read(std::span<std::byte> buf) override {
      if (reads_ >= 5) return std::size_t{0};
      if (reads_++ % 2 == 0) return Fail(tun::MalformedFrame("utun frame of 3 bytes"));
      buf[0] = std::byte{0x45};
      return std::size_t{20};
    }
    Result<std::size_t> Write(std::span<const std::byte> packet) override { return packet.size(); }
    Result<void> Close() override { return Ok(); }
    const std::string& Name() const override { return name_; }
    int Fd() const override { return -1; }

   private:
    int reads_ = 0;
    std::string name_ = "frames";
  } dev;
  scriptedWriter writer({});
  filter::DropCounter drops;
  auto pumped = pumpPackets(dev, writer, drops);
  ASSERT_TRUE(pumped) << pumped.error().text();
  EXPECT_EQ(writer.writes, 2);
  EXPECT_EQ(drops.total(), 3u);
}

// An IPv4 packet 10.255.0.2 -> 198.18.0.1 of protocol `proto` (TCP with a 20-byte header, UDP)
// with `payload` bytes; its transport checksum holds the pseudo-header sum only, as a sender
// offloading its checksum leaves it.
Packet partialPacket(std::uint8_t proto, std::size_t payload) {
  const std::size_t l4 = proto == 6 ? 20 : 8;
  Packet p(20 + l4 + payload, std::byte{0x5A});
  std::fill_n(p.begin(), 20 + l4, std::byte{0});
  p[0] = std::byte{0x45};
  put16(p, 2, static_cast<std::uint16_t>(p.size()));
  p[8] = std::byte{64};
  p[9] = std::byte{proto};
  const int src[] = {10, 255, 0, 2}, dst[] = {198, 18, 0, 1};
  for (int i = 0; i < 4; ++i) {
    p[12 + i] = static_cast<std::byte>(src[i]);
    p[16 + i] = static_cast<std::byte>(dst[i]);
  }
  put16(p, 10, checksum(std::span(p).first(20)));
  put16(p, 20, 40000);
  put16(p, 22, 80);
  if (proto == 6) {
    p[32] = std::byte{5 << 4};
    p[33] = std::byte{0x18};
  } else {
    put16(p, 24, static_cast<std::uint16_t>(l4 + payload));
  }
  Packet pseudo(12, std::byte{0});
  std::copy_n(p.begin() + 12, 8, pseudo.begin());
  pseudo[9] = std::byte{proto};
  put16(pseudo, 10, static_cast<std::uint16_t>(l4 + payload));
  put16(p, 20 + (proto == 6 ? 16 : 6), static_cast<std::uint16_t>(~checksum(pseudo)));
  return p;
}

// The transport checksum of an IPv4 packet verifies.
bool transportChecksumOk(std::span<const std::byte> p) {
  Packet whole(12, std::byte{0});
  std::copy_n(p.begin() + 12, 8, whole.begin());
  whole[9] = p[9];
  put16(whole, 10, static_cast<std::uint16_t>(p.size() - 20));
  whole.insert(whole.end(), p.begin() + 20, p.end());
  return checksum(whole) == 0;
}

// A device with offload: every read comes with a virtio-net header.
class offloadDevice final : public tun::TunDevice {
 public:
  explicit offloadDevice(std::deque<std::pair<tun::VnetHeader, Packet>> frames) : frames_(std::move(frames)) {}
  Result<std::size_t> Read(std::span<std::byte>) override { return Fail("the pump reads with the header"); }
  Result<std::size_t> ReadPacket(std::span<std::byte> buf, tun::VnetHeader& hdr) override {
    if (frames_.empty()) return std::size_t{0};
    auto [h, p] = std::move(frames_.front());
    frames_.pop_front();
    if (p.size() > buf.size()) return Fail("frame larger than the pump's buffer");
    hdr = h;
    std::copy(p.begin(), p.end(), buf.begin());
    return p.size();
  }
  Result<std::size_t> Write(std::span<const std::byte> packet) override { return packet.size(); }
  tun::TunOffload Offload() const override { return {true, true, true, true, true, {}}; }
  Result<void> Close() override { return Ok(); }
  const std::string& Name() const override { return name_; }
  int Fd() const override { return -1; }

 private:
  std::deque<std::pair<tun::VnetHeader, Packet>> frames_;
  std::string name_ = "offload";
};

// What the stack side of the pump was handed: each packet with the segment size it came with.
struct segmentRecorder final : filter::PacketWriter {
  struct Got {
    Packet packet;
    std::uint16_t segment_size;
  };
  Result<std::size_t> Write(std::span<const std::byte> packet) override { return WriteSegments(packet, 0); }
  Result<std::size_t> WriteSegments(std::span<const std::byte> packet, std::uint16_t segment_size) override {
    std::lock_guard lock(mu);  // the echo filter writes from its own thread
    got.push_back({Packet(packet.begin(), packet.end()), segment_size});
    return packet.size();
  }
  // What came, once `n` packets have (or after a second).
  std::vector<Got> wait_for(std::size_t n) {
    for (int i = 0; i < 100; ++i) {
      {
        std::lock_guard lock(mu);
        if (got.size() >= n) return got;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard lock(mu);
    return got;
  }

 private:
  std::mutex mu;
  std::vector<Got> got;
};

// The pump with a device that offloads: a large TCP segment goes to the stack whole with its
// segment size (through a filter too), a large UDP packet as the datagrams it stands for, a
// partial UDP checksum completed, and a header that does not fit its packet is dropped and
// counted.
TEST(Pump, OffloadFramesReachTheStackAsTheyStand) {
  using tun::VnetHeader;
  const Packet tso = partialPacket(6, 30000);
  const Packet uso = partialPacket(17, 2500);
  const Packet udp = partialPacket(17, 100);
  std::deque<std::pair<VnetHeader, Packet>> frames = {
      {VnetHeader{tun::kVnetNeedsCsum, tun::kVnetGsoTcpV4, 40, 1448, 20, 16}, tso},
      {VnetHeader{tun::kVnetNeedsCsum, tun::kVnetGsoUdpL4, 28, 1000, 20, 6}, uso},
      {VnetHeader{tun::kVnetNeedsCsum, tun::kVnetGsoNone, 0, 0, 20, 6}, udp},
      {VnetHeader{tun::kVnetNeedsCsum, tun::kVnetGsoTcpV6, 40, 1448, 20, 16}, tso},
      {VnetHeader{}, echoRequest(7)},
  };
  offloadDevice dev(frames);
  segmentRecorder stackSide;
  auto echo = filter::NewICMPEchoFilter(stackSide, 300);
  filter::DropCounter drops;
  auto pumped = pumpPackets(dev, *echo, drops);
  ASSERT_TRUE(pumped) << pumped.error().text();
  EXPECT_EQ(drops.total(), 1u);
  // The echo request still waits in the filter: the filter saw it, the large segment passed it.
  EXPECT_EQ(stackSide.wait_for(0).size(), 5u);
  const auto got = stackSide.wait_for(6);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0].packet, tso);
  EXPECT_EQ(got[0].segment_size, 1448);
  const std::size_t sizes[] = {1028, 1028, 528};
  for (int i = 0; i < 3; ++i) {
    const auto& d = got[1 + i];
    EXPECT_EQ(d.packet.size(), sizes[i]) << i;
    EXPECT_EQ(d.segment_size, 0) << i;
    EXPECT_TRUE(transportChecksumOk(d.packet)) << i;
  }
  EXPECT_EQ(got[4].packet.size(), udp.size());
  EXPECT_TRUE(transportChecksumOk(got[4].packet));
  EXPECT_FALSE(transportChecksumOk(udp));
  EXPECT_EQ(got[5].packet, echoRequest(7));
}

TEST(Pump, FailuresThatEndIt) {
  struct Case {
    const char* name;
    std::deque<Result<std::size_t>> outcomes;
    std::optional<Error> readError;
    std::string error;
    int writes;
  };
  std::vector<Case> cases;
  cases.push_back({"short write", {std::size_t{3}}, std::nullopt, "short write", 1});
  cases.push_back({"other write error", {Fail("no route")}, std::nullopt, "no route", 1});
  cases.push_back(
      {"read error after the packets", {}, Error("read: Input/output error", 5), "read: Input/output error", 2});
  cases.push_back({"refused then short",
                   {Fail(core::RejectedPacket("packet not handled")), std::size_t{1}},
                   std::nullopt,
                   "short write",
                   2});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    scriptedDevice dev({echoRequest(1), echoRequest(2)}, c.readError);
    scriptedWriter writer(c.outcomes);
    filter::DropCounter drops;
    auto pumped = pumpPackets(dev, writer, drops);
    ASSERT_FALSE(pumped);
    EXPECT_EQ(pumped.error().text(), c.error);
    EXPECT_EQ(writer.writes, c.writes);
  }
}

// The pump is a coroutine on the stack loop: the handler work a packet made ready runs on the
// pump's own thread before it reads the next packet.
TEST(Pump, RunsReadyHandlersOnItsLoopBetweenBursts) {
  exec::Loop loop("stack");
  struct postingWriter final : filter::PacketWriter {
    exec::Loop& loop;
    int writes = 0;
    int writesWhenRun = -1;
    std::thread::id ranOn;
    explicit postingWriter(exec::Loop& l) : loop(l) {}
    Result<std::size_t> Write(std::span<const std::byte> packet) override {
      if (++writes == 1) {
        boost::asio::post(loop.executor().get(), [this] {
          writesWhenRun = writes;
          ranOn = std::this_thread::get_id();
        });
      }
      return packet.size();
    }
  } writer(loop);
  scriptedDevice dev({echoRequest(1), echoRequest(2)});
  filter::DropCounter drops;
  auto pumped = pumpPackets(loop, dev, writer, drops);
  ASSERT_TRUE(pumped) << pumped.error().text();
  EXPECT_EQ(writer.writes, 2);
  EXPECT_EQ(writer.writesWhenRun, 1);
  EXPECT_EQ(writer.ranOn, std::this_thread::get_id());
}

// Refusals are told by their kind: the stack's four refusals are, an error that only reads
// like one is not.
TEST(Pump, RefusalsAreTheStacksRejectedPacketErrors) {
  for (const char* t : {"unknown IP version", "short IPv4 packet", "short IPv6 packet", "packet not handled"}) {
    EXPECT_TRUE(isRejectedPacket(core::RejectedPacket(t))) << t;
    EXPECT_FALSE(isRejectedPacket(Error(t))) << t;
  }
  for (const char* t : {"short write", "output function not set", ""}) {
    EXPECT_FALSE(isRejectedPacket(Error(t))) << t;
  }
  // And the stack's own refusals carry it.
  auto created = core::NewLWIPStack();
  ASSERT_TRUE(created);
  const std::byte junk[] = {std::byte{0x50}, std::byte{0}};
  auto refused = (*created)->Input(junk);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(isRejectedPacket(refused.error()));
  EXPECT_EQ(refused.error().text(), "unknown IP version");
}

TEST(Pump, DropsAreLoggedAtDebugAtMostOnceASecond) {
  log::SetLevel(log::DEBUG);
  std::deque<Packet> junk(50, bytes({0x70}));
  scriptedDevice dev(junk);
  scriptedWriter writer(std::deque<Result<std::size_t>>(50, Fail(core::RejectedPacket("unknown IP version"))));
  filter::DropCounter drops;
  ::testing::internal::CaptureStderr();
  auto pumped = pumpPackets(dev, writer, drops);
  std::string err = ::testing::internal::GetCapturedStderr();
  log::SetLevel(log::INFO);
  ASSERT_TRUE(pumped);
  EXPECT_EQ(drops.total(), 50u);
  EXPECT_NE(err.find("dropped a packet the stack refused: unknown IP version (1 packets dropped)"), std::string::npos)
      << err;
  // Fifty drops within far less than a second: one line.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST(Startup, SplitDnsList) {
  using V = std::vector<std::string>;
  EXPECT_EQ(splitDnsList("223.5.5.5,1.1.1.1"), (V{"223.5.5.5", "1.1.1.1"}));
  EXPECT_EQ(splitDnsList("1.1.1.1"), (V{"1.1.1.1"}));
  EXPECT_EQ(splitDnsList(""), (V{""}));
  EXPECT_EQ(splitDnsList("a,,b,"), (V{"a", "", "b", ""}));
}

TEST(Startup, ChooseFilter) {
  struct Case {
    bool relay;
    std::int64_t delay;
    const char* kind;  // "relay", "echo" or "none"
    const char* line;  // expected log text, or "" for no line
  };
  const Case cases[] = {
      {false, 10, "echo", "ICMP packets will be delayed for 10ms"},
      {false, 250, "echo", "ICMP packets will be delayed for 250ms"},
      {false, 0, "none", ""},
      {false, -5, "none", ""},
      {true, 10, "relay", "Relay ICMP packets."},
      {true, 0, "relay", "Relay ICMP packets."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "relay " << c.relay << " delay " << c.delay);
    scriptedWriter stack({}), dev({});
    ::testing::internal::CaptureStderr();
    auto chosen = chooseFilter(stack, dev, c.relay, c.delay, "");
    std::string err = ::testing::internal::GetCapturedStderr();
    // Where the host refuses datagram ICMP sockets the relay adds a line of its own about its
    // socket kind (its tests are with the filter); the choice itself is one line.
    if (auto note = err.find("Datagram ICMP sockets are not allowed"); note != std::string::npos) {
      err.erase(err.rfind('\n', note) + 1, err.find('\n', note) - err.rfind('\n', note));
    }
    const std::string kind = !chosen                                                           ? "none"
                             : dynamic_cast<filter::icmpRelayFilter*>(chosen.get()) != nullptr ? "relay"
                             : dynamic_cast<filter::icmpEchoFilter*>(chosen.get()) != nullptr  ? "echo"
                                                                                               : "other";
    EXPECT_EQ(kind, c.kind);
    if (*c.line) {
      EXPECT_NE(err.find(c.line), std::string::npos) << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    } else {
      EXPECT_EQ(err, "");
    }
  }
}

TEST(Startup, SendThroughMustNotBeAnAddressOfTheTun) {
  // The loopback interface stands in for the TUN: it always holds 127.0.0.1.
  auto refused = checkSendThrough("lo", "127.0.0.1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "sendThrough 127.0.0.1 is an address of the TUN interface lo: relayed ICMP messages "
            "would come back into the TUN; give an address of another interface");
  EXPECT_TRUE(checkSendThrough("lo", "127.0.0.2"));
  EXPECT_TRUE(checkSendThrough("corvane-none0", "127.0.0.1"));
  EXPECT_TRUE(checkSendThrough("lo", "none"));
  EXPECT_TRUE(checkSendThrough("lo", ""));
}

TEST(Startup, SetUpHandlersRunsTheProxyTypeThenTheFallback) {
  std::vector<std::string> ran;
  std::string proxyType;
  bool fallback = false;
  args.ProxyType = &proxyType;
  args.DnsFallback = nullptr;
  handlerCreater.clear();
  handlerCreater["ondrix"] = [&] { ran.push_back("ondrix"); };

  proxyType = "socks";
  auto r = setUpHandlers();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "unsupported proxy type");
  EXPECT_TRUE(ran.empty());

  proxyType = "ondrix";
  EXPECT_TRUE(setUpHandlers());  // option not registered: no fallback asked for
  args.DnsFallback = &fallback;
  EXPECT_TRUE(setUpHandlers());  // registered, off
  fallback = true;
  r = setUpHandlers();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "DNS fallback connection handler not found, build with `dnsfallback` tag");

  handlerCreater["dnsfallback"] = [&] { ran.push_back("dnsfallback"); };
  ran.clear();
  EXPECT_TRUE(setUpHandlers());
  EXPECT_EQ(ran, (std::vector<std::string>{"ondrix", "dnsfallback"}));

  handlerCreater.clear();
  args.ProxyType = nullptr;
  args.DnsFallback = nullptr;
}

TEST(Shutdown, TerminationSignalsAreQueuedNotFatal) {
  ASSERT_TRUE(subscribeTerminationSignals());
  for (int signo : {SIGHUP, SIGTERM, SIGINT}) {
    ASSERT_EQ(::raise(signo), 0);
    EXPECT_EQ(waitForSignal(), signo);
  }
}

TEST(Shutdown, StopSavesFakeDnsAndReportsAFailedSave) {
  auto dir = std::filesystem::temp_directory_path() / ("corvane_stop_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto made = dns::fakedns::NewSimpleFakeDns("172.30.0.0", "172.30.0.255", dir.string());
  ASSERT_TRUE(made);
  dns::fakedns::fakeDns = *made;
  ::testing::internal::CaptureStderr();
  stop();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::filesystem::exists(dir / "fakedns.cache")) << err;
  EXPECT_EQ(err.find("Error stopping Fake DNS"), std::string::npos) << err;

  // The directory gone: the save fails and is reported, and stop still returns.
  std::filesystem::remove_all(dir);
  ::testing::internal::CaptureStderr();
  stop();
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Error stopping Fake DNS: "), std::string::npos) << err;

  dns::fakedns::fakeDns.reset();
  ::testing::internal::CaptureStderr();
  stop();  // no fake DNS: nothing to do
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace corvane::cmd
