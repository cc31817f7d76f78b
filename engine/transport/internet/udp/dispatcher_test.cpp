/*
 * Runs the packet dispatcher against a routing stub that hands out real pipes, and checks how many
 * flows it opens and how many it keeps in its table. Each test builds its own Fixture, sends
 * datagrams through Dispatch, then compares the stub's flow count with Size(). The two numbers
 * differ on purpose: the first counts flows ever opened, the second those still stored.
 */
#include "engine/transport/internet/udp/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/common/session/session.h"
#include "engine/transport/pipe/pipe.h"

namespace ondrix::transport::internet::udp {
namespace {

namespace buf = common::buf;
namespace net = common::net;
namespace session = common::session;
using namespace std::chrono_literals;

// Hands out pipes and keeps their outbound ends, counting the flows it was asked for.
class CountingDispatcher final : public features::routing::Dispatcher {
 public:
  corvane::Result<features::routing::Link> Dispatch(ctx::Context, net::Destination) override {
    auto [req_r, req_w] = pipe::New({pipe::DiscardOverflow()});
    auto [resp_r, resp_w] = pipe::New();
    std::lock_guard lock(mu_);
    // Both ends must outlive the call: a destroyed pipe Reader interrupts its pipe and a destroyed
    // Writer closes it, so the new flow would lose its pipes at once.
    kept_.push_back({req_r, resp_w});
    ++flows;
    return features::routing::Link{resp_r, req_w};
  }
  corvane::Result<void> Start() override { return corvane::Ok(); }
  corvane::Result<void> Close() override { return corvane::Ok(); }
  std::atomic<int> flows{0};

 private:
  std::mutex mu_;
  std::vector<features::routing::Link> kept_;
};

buf::BufferPtr Payload() {
  auto b = buf::New();
  b->WriteString("q");
  return b;
}

// The loop is declared first and so destroyed last, after the dispatcher that was given its
// executor. The context shares `inbound`, so a test can still change that object after
// construction.
struct Fixture {
  corvane::exec::Loop loop{"udp-test"};
  std::shared_ptr<CountingDispatcher> routing = std::make_shared<CountingDispatcher>();
  std::shared_ptr<Dispatcher> d;
  std::shared_ptr<session::Inbound> inbound = std::make_shared<session::Inbound>();
  ctx::Context c;
  net::Destination dest = net::UDPDestination(net::ParseAddress("192.0.2.1"), net::Port(53));

  Fixture() {
    loop.Start();
    d = NewDispatcher(
        routing, [](const ctx::Context&, Packet) {}, loop.executor());
    inbound->Source = net::UDPDestination(net::LocalHostIP(), net::Port(5000));
    c = session::ContextWithInbound(ctx::Background(), inbound);
  }
  ~Fixture() { loop.Stop(); }
};

TEST(PacketDispatcher, OneFlowPerSourceAndAStaleRemovalLeavesTheNewerFlow) {
  Fixture f;
  f.d->Dispatch(f.c, f.dest, Payload());
  // Another destination but the same source, port 5000, so the first flow is reused and the count
  // stays at 1.
  f.d->Dispatch(f.c, net::UDPDestination(net::ParseAddress("192.0.2.2"), net::Port(53)), Payload());
  EXPECT_EQ(f.routing->flows, 1);
  EXPECT_EQ(f.d->Size(), 1u);
  // An expiring flow removes only its own entry: another entry's removal changes nothing.
  int other = 0;
  // The address of a local variable can match no stored entry.
  f.d->RemoveRay(f.inbound->Source, &other);
  EXPECT_EQ(f.d->Size(), 1u);
  f.d->RemoveRay(f.inbound->Source);
  EXPECT_EQ(f.d->Size(), 0u);
  f.d->Dispatch(f.c, f.dest, Payload());
  EXPECT_EQ(f.routing->flows, 2);
}

TEST(PacketDispatcher, NoSourceFlowsAreNeverStored) {
  Fixture f;
  f.inbound->NoSource = true;
  f.d->Dispatch(f.c, f.dest, Payload());
  f.d->Dispatch(f.c, f.dest, Payload());
  // Two datagrams from one source make two flows here, because the second finds nothing stored to
  // reuse.
  EXPECT_EQ(f.routing->flows, 2);
  EXPECT_EQ(f.d->Size(), 0u);
}

TEST(PacketDispatcher, WithoutAnInboundTheDatagramIsDropped) {
  Fixture f;
  // The background context carries no inbound, hence no source to file a flow under; routing is
  // never asked.
  f.d->Dispatch(ctx::Background(), f.dest, Payload());
  EXPECT_EQ(f.routing->flows, 0);
}

TEST(PacketDispatcher, AnIdleFlowIsForgotten) {
  Fixture f;
  auto outbound = std::make_shared<session::Outbound>();
  outbound->Timeout = 50ms;
  f.c = session::ContextWithOutbound(f.c, outbound);
  f.d->Dispatch(f.c, f.dest, Payload());
  EXPECT_EQ(f.d->Size(), 1u);
  // Polls for at least a second in 10 ms steps, far beyond the 50 ms time-out, and stops as soon
  // as the table is empty.
  for (int i = 0; i < 100 && f.d->Size() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(f.d->Size(), 0u);
}

}  // namespace
}  // namespace ondrix::transport::internet::udp
