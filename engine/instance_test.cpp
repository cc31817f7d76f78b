/*
 * Tests the feature container from the outside: requests are resolved as features arrive,
 * instances are built from protobuf configurations, started and closed, and failures come back as
 * exact texts. The Recorder fakes append their calls to the vector behind g_events, and the log
 * sink appends to the one behind g_log; the fixture points both at its own members for the length
 * of one test. Static initializers register creators for a few small protobuf messages, so that a
 * configuration listing those messages yields the fakes. Expected error strings include the
 * prefixes added on the way up, so rewording a message or wrapping it once more fails a test.
 */
#include "engine/instance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/common/net/destination.pb.h"
#include "engine/common/net/port.pb.h"
#include "engine/common/serial/typed_message.h"
#include "engine/features/dns/client.h"
#include "engine/features/inbound/inbound.h"
#include "engine/features/outbound/outbound.h"
#include "engine/transport/internet/global_settings.h"
#include "engine/features/policy/default_manager.h"
#include "engine/features/routing/default_router.h"
#include "engine/features/stats/noop_manager.h"

namespace ondrix {
namespace {

namespace pnet = ::ondrix::core::common::net;
using features::Feature;
using features::FeatureType;

// Borrowed from the running fixture and null outside it, which is why Recorder checks it before
// each use.
std::vector<std::string>* g_events = nullptr;

// Records its Start and Close; optionally fails them.
template <class Role>
class Recorder : public Role {
 public:
  // The failure flags don't suppress the event: a call is recorded first and fails afterwards, so
  // the event list shows attempts, not successes.
  explicit Recorder(std::string name, bool fail_start = false, bool fail_close = false)
      : name_(std::move(name)), fail_start_(fail_start), fail_close_(fail_close) {}
  corvane::Result<void> Start() override {
    if (g_events) g_events->push_back("start " + name_);
    if (fail_start_) return corvane::Fail("start " + name_ + " failed");
    return corvane::Ok();
  }
  corvane::Result<void> Close() override {
    if (g_events) g_events->push_back("close " + name_);
    // The brackets keep the names apart when several close errors are joined into one text, as in
    // "[b][c]".
    if (fail_close_) return corvane::Fail("[" + name_ + "]");
    return corvane::Ok();
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  bool fail_start_, fail_close_;
};

// Inherits Recorder's constructors, so a router with a failing Start is just TestRouter("late",
// true).
class TestRouter : public Recorder<features::routing::Router> {
 public:
  using Recorder::Recorder;
  boost::asio::awaitable<corvane::Result<std::string>> PickRoute(ctx::Context) override {
    co_return std::string("direct");
  }
  bool UsesApplication() const override { return false; }
};

class TestPolicy : public Recorder<features::policy::Manager> {
 public:
  using Recorder::Recorder;
  // Value-initialized settings are enough, since the tests look at a policy manager's identity and
  // events and not at its limits.
  features::policy::Session ForLevel(uint32_t) const override { return {}; }
  features::policy::System ForSystem() const override { return {}; }
};

// A feature of a role without a default, which needs the router and the inbound manager.
class Consumer : public Recorder<features::stats::Manager> {
 public:
  using Recorder::Recorder;
  std::shared_ptr<features::stats::Counter> GetCounter(std::string_view) override { return nullptr; }
  corvane::Result<std::shared_ptr<features::stats::Counter>> RegisterCounter(std::string_view) override {
    return corvane::Fail("no");
  }
  // Null until the callback passed to RequireFeatures by the PortList creator stores the router; a
  // Consumer constructed directly by a test keeps it null.
  std::shared_ptr<features::routing::Router> router;
};

// Creators for the test: PortList makes a Consumer that needs a Router (and, when the list has
// two ranges, also an inbound Manager, which nobody provides); Endpoint makes a TestRouter.
const int kRegistered = [] {
  // Registration has to happen during static initialization, before a test calls New; the lambda's
  // return value only gives the constant something to hold.
  common::RegisterConfigAtStart<pnet::PortList>(
      [](const ctx::Context& c, const pnet::PortList& cfg) -> corvane::Result<common::ObjectPtr> {
        auto consumer = std::make_shared<Consumer>("consumer");
        // The callback holds the consumer by shared_ptr, so it can still be filled in when the
        // router arrives after this creator has returned. A request that has to wait counts as
        // success here; r carries an error only when the request itself fails.
        auto r = RequireFeatures(
            c, [consumer](std::shared_ptr<features::routing::Router> router) { consumer->router = std::move(router); });
        if (!r) return corvane::Fail(r.take_error());
        if (cfg.range_size() == 2) {
          // The callback is empty because it is the waiting request that matters: it stays
          // unresolved, the creator still succeeds, and New reports the leftover at its end.
          r = RequireFeatures(c, [](std::shared_ptr<features::inbound::Manager>) {});
          if (!r) return corvane::Fail(r.take_error());
        }
        return common::ObjectPtr(consumer);
      });
  common::RegisterConfigAtStart<pnet::Endpoint>(
      [](const ctx::Context&, const pnet::Endpoint&) -> corvane::Result<common::ObjectPtr> {
        return common::ObjectPtr(std::make_shared<TestRouter>("router"));
      });
  return 1;
}();

// Outbound handler configurations: tag "plain" makes an object that is no handler, any other tag
// a handler.
class TestHandler : public features::outbound::Handler {
 public:
  explicit TestHandler(std::string tag) : tag_(std::move(tag)) {}
  // Finishes without touching the link, which is released with the coroutine's parameters.
  boost::asio::awaitable<void> Dispatch(ctx::Context, transport::Link) override { co_return; }
  corvane::Result<void> Start() override { return corvane::Ok(); }
  corvane::Result<void> Close() override { return corvane::Ok(); }
  std::string Tag() const override { return tag_; }

 private:
  std::string tag_;
};

class TestOutboundManager : public Recorder<features::outbound::Manager> {
 public:
  using Recorder::Recorder;
  // Keeps the tag and not the handler, which is all the test compares.
  corvane::Result<void> AddHandler(const ctx::Context&, std::shared_ptr<features::outbound::Handler> h) override {
    handlers.push_back(h->Tag());
    return corvane::Ok();
  }
  std::shared_ptr<features::outbound::Handler> GetDefaultHandler() override { return nullptr; }
  std::shared_ptr<features::outbound::Handler> GetHandler(std::string_view) override { return nullptr; }
  corvane::Result<void> RemoveHandler(const ctx::Context&, std::string_view) override { return corvane::Ok(); }
  std::vector<std::string> handlers;
};

const int kHandlersRegistered = [] {
  common::RegisterConfigAtStart<::ondrix::core::OutboundHandlerConfig>(
      [](const ctx::Context&, const ::ondrix::core::OutboundHandlerConfig& cfg) -> corvane::Result<common::ObjectPtr> {
        // A bare Object satisfies the creator's return type, so it passes creation and can be
        // refused only by the later check that it is an outbound handler.
        if (cfg.tag() == "plain") return std::make_shared<common::Object>();
        return common::ObjectPtr(std::make_shared<TestHandler>(cfg.tag()));
      });
  return 1;
}();

// Holds the rendered text, because the sink gets the error only by reference for the length of the
// call.
struct LogLine {
  corvane::Severity severity;
  std::string text;
};
std::vector<LogLine>* g_log = nullptr;
// The sink is installed as a plain function pointer and can't capture the fixture, so it reaches
// the current test's log through g_log.
void CaptureLog(corvane::Severity s, const corvane::Error& e) {
  if (g_log) g_log->push_back({s, e.text()});
}

class InstanceTest : public ::testing::Test {
 protected:
  // Both pointers are set before the sink is installed, so the first logged line already has a
  // place to go.
  void SetUp() override {
    g_events = &events;
    g_log = &log;
    common::errors::SetLogSink(&CaptureLog);
  }
  // Runs after the test body's locals are gone, so an Instance destroyed there could still record
  // into live vectors. The sink goes first, then the pointers, before the fixture's members are
  // destroyed.
  void TearDown() override {
    common::errors::SetLogSink(nullptr);
    g_events = nullptr;
    g_log = nullptr;
  }
  std::vector<std::string> events;
  std::vector<LogLine> log;
};

// The policy is the first parameter but arrives second: the callback must wait for both and still
// get each in its own place.
TEST_F(InstanceTest, ResolvesOutOfOrderInParameterOrder) {
  Instance inst;
  std::shared_ptr<features::policy::Manager> got_policy;
  std::shared_ptr<features::routing::Router> got_router;
  int calls = 0;
  ASSERT_TRUE(inst.RequireFeatures(
      [&](std::shared_ptr<features::policy::Manager> p, const std::shared_ptr<features::routing::Router>& r) {
        ++calls;
        got_policy = p;
        got_router = r;
      }));
  // A request counts as one pending entry however many features it names.
  EXPECT_EQ(inst.PendingResolutions(), 1u);

  auto router = std::make_shared<TestRouter>("r");
  ASSERT_TRUE(inst.AddFeature(router));
  // One of the two features is present, which is not enough: the request stays whole and no
  // partial call is made.
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(inst.PendingResolutions(), 1u);

  auto policy = std::make_shared<TestPolicy>("p");
  ASSERT_TRUE(inst.AddFeature(policy));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(got_policy, policy);
  EXPECT_EQ(got_router, router);
  EXPECT_EQ(inst.PendingResolutions(), 0u);

  // Everything present: runs at once, and its error comes straight back.
  auto r = inst.RequireFeatures([](std::shared_ptr<features::routing::Router>) -> corvane::Result<void> {
    return corvane::Fail("setup failed");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "setup failed");
  EXPECT_EQ(inst.GetFeature<features::routing::Router>(), router);
  // An Instance constructed directly gets no defaults, unlike one from New, so a role nobody added
  // yields null.
  EXPECT_EQ(inst.GetFeature(features::dns::Client::kType), nullptr);
}

// Three requests wait here: a router one that fails, a dns one that is never met, and another
// router one. Adding the router runs the first, whose error ends the pass; the other two must
// survive it.
TEST_F(InstanceTest, CompletedRequestErrorFailsAddFeatureAndKeepsTheRest) {
  Instance inst;
  int dns_calls = 0;
  ASSERT_TRUE(inst.RequireFeatures([](std::shared_ptr<features::routing::Router>) -> corvane::Result<void> {
    return corvane::Fail("router setup failed");
  }));
  ASSERT_TRUE(inst.RequireFeatures([&](std::shared_ptr<features::dns::Client>) { ++dns_calls; }));
  ASSERT_TRUE(inst.RequireFeatures([&](std::shared_ptr<features::routing::Router>) {
    // A request made from inside a callback queues behind the kept ones.
    auto nested = inst.RequireFeatures([](std::shared_ptr<features::policy::Manager>) {});
    EXPECT_TRUE(nested);
  }));
  auto r = inst.AddFeature(std::make_shared<TestRouter>("r"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "router setup failed");
  // Three requests less the failed one leaves two. The third wasn't tried, although its router is
  // there.
  EXPECT_EQ(inst.PendingResolutions(), 2u);  // the dns request and the third one stay
  // Adding a feature of another role is enough to retry the kept requests. The router is still
  // found, so the failed AddFeature did not take it out again.
  ASSERT_TRUE(inst.AddFeature(std::make_shared<TestPolicy>("p")));
  // The third request ran now and its nested policy request was satisfied at once.
  EXPECT_EQ(inst.PendingResolutions(), 1u);
  EXPECT_EQ(dns_calls, 0);
}

// Start stops at the first failure, so "c" is not started, while Close goes through the whole list
// and gathers the errors. Features that failed to start, or never started, are closed too.
TEST_F(InstanceTest, StartAndCloseInRegistrationOrder) {
  Instance inst;
  ASSERT_TRUE(inst.AddFeature(std::make_shared<TestRouter>("a")));
  ASSERT_TRUE(inst.AddFeature(std::make_shared<TestPolicy>("b", /*fail_start=*/true, /*fail_close=*/true)));
  ASSERT_TRUE(inst.AddFeature(std::make_shared<Consumer>("c", false, true)));
  auto r = inst.Start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "start b failed");
  EXPECT_EQ(events, (std::vector<std::string>{"start a", "start b"}));
  // A failed Start leaves the instance running, and the next step depends on that: a feature is
  // started on being added only while the instance runs.
  EXPECT_TRUE(inst.IsRunning());

  // Added while running: started at once; its failure is logged, not returned.
  EXPECT_TRUE(inst.AddFeature(std::make_shared<TestRouter>("late", true)));
  EXPECT_EQ(events.back(), "start late");
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().text, "ondrix: failed to start feature > start late failed");

  // Drops the start events, so that the comparison below sees the closes alone.
  events.clear();
  auto c = inst.Close();
  ASSERT_FALSE(c);
  // Only "b" and "c" were built with fail_close; "a" and "late" close without error and leave no
  // trace in the text.
  EXPECT_EQ(c.error().text(), "ondrix: failed to close all features > ondrix: [b][c]");
  EXPECT_EQ(events, (std::vector<std::string>{"close a", "close b", "close c", "close late"}));
  EXPECT_FALSE(inst.IsRunning());
}

// Keeps the order of the arguments, which matters to tests where a feature is listed before the
// one it needs. The messages are only read during the call, so callers may pass pointers to
// locals.
Config ConfigWithApps(std::initializer_list<const google::protobuf::Message*> apps) {
  Config config;
  for (const auto* m : apps) *config.add_app() = common::serial::ToTypedMessage(*m);
  return config;
}

TEST_F(InstanceTest, NewAddsDefaultsAfterConfiguredFeatures) {
  auto empty = New(Config());
  ASSERT_TRUE(empty) << empty.error().text();
  // The first star opens the Result, the second the pointer inside it; the reference is good while
  // empty lives.
  auto& inst = **empty;
  EXPECT_TRUE(inst.GetFeature<features::dns::Client>());
  EXPECT_TRUE(inst.GetFeature<features::policy::Manager>());
  EXPECT_TRUE(inst.GetFeature<features::stats::Manager>());
  // The cast tells the default router from any other one; a plain null check would accept both.
  EXPECT_TRUE(dynamic_cast<features::routing::DefaultRouter*>(inst.GetFeature(features::routing::Router::kType).get()));
  // New only builds the instance; starting it is a separate step.
  EXPECT_FALSE(inst.IsRunning());

  // The defaults' behaviour: no route, no counters.
  auto router = inst.GetFeature<features::routing::Router>();
  // Optional, so that a coroutine that never stored a result can be told from one that stored a
  // failure. The coroutine writes through references to this frame, which is fine because io.run()
  // returns only once it has finished.
  std::optional<corvane::Result<std::string>> route;
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { route.emplace(co_await router->PickRoute(ctx::Background())); },
      [](std::exception_ptr e) { EXPECT_FALSE(e); });
  io.run();
  ASSERT_TRUE(route && !*route);
  EXPECT_TRUE(route->error().is(common::ErrNoClue()));
  auto stats = inst.GetFeature<features::stats::Manager>();
  EXPECT_EQ(stats->GetCounter("c"), nullptr);
  // GetCounter found nothing, so the helper goes on to register the counter, and the default
  // manager refuses that.
  auto counter = features::stats::GetOrRegisterCounter(*stats, "c");
  ASSERT_FALSE(counter);
  EXPECT_EQ(counter.error().text(), "ondrix/features/stats: not implemented");

  // The consumer is listed before the router it needs: it is completed when the router comes.
  pnet::PortList consumer_cfg;
  // One range makes the creator ask for the router only; a second would add the inbound request
  // that nobody meets.
  consumer_cfg.add_range();
  pnet::Endpoint router_cfg;
  auto built = New(ConfigWithApps({&consumer_cfg, &router_cfg}));
  ASSERT_TRUE(built) << built.error().text();
  auto consumer = std::dynamic_pointer_cast<Consumer>((*built)->GetFeature(features::stats::Manager::kType));
  ASSERT_TRUE(consumer);  // the configured stats feature replaced NoopManager
  ASSERT_TRUE(consumer->router);
  // The name shows that the request was met by the configured router and not by a default one.
  EXPECT_EQ(std::dynamic_pointer_cast<TestRouter>(consumer->router)->name(), "router");
}

// Each block breaks a different step of New, and the prefix of the text tells which step spoke:
// "Serial" for decoding a message, "ondrix/common" for finding its creator, "ondrix" for the
// instance itself.
TEST_F(InstanceTest, NewReportsConfigurationErrors) {
  // No default fills the inbound role, so the second request is still waiting once the defaults
  // are in.
  pnet::PortList needs_inbound;
  needs_inbound.add_range();
  needs_inbound.add_range();
  auto unresolved = New(ConfigWithApps({&needs_inbound}));
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().text(), "ondrix: not all dependency are resolved.");

  Config unknown;
  unknown.add_app()->set_type("ondrix.core.app.nothing.Config");
  auto u = New(unknown);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().text(), "Serial: Unknown type: ondrix.core.app.nothing.Config");

  Config corrupt;
  auto* app = corrupt.add_app();
  // The type is a known one here, so the failure must come from the value, which doesn't parse as
  // that message.
  app->set_type("ondrix.core.common.net.Endpoint");
  app->set_value("\xff\xff\xff");
  auto c = New(corrupt);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "Serial: Invalid value for type: ondrix.core.common.net.Endpoint");

  // This message decodes, even empty, but no creator is registered for it, so the error comes from
  // the creator lookup and not from decoding.
  pnet::NetworkList no_creator;
  auto n = New(ConfigWithApps({&no_creator}));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text(), "ondrix/common: ondrix.core.common.net.NetworkList is not registered");

  Config with_inbound;
  // An inbound entry goes through the same creator lookup as an app, keyed by its own
  // configuration message, and this test program registers no creator for it.
  with_inbound.add_inbound()->set_tag("in");
  auto in = New(with_inbound);
  ASSERT_FALSE(in);
  EXPECT_EQ(in.error().text(), "ondrix/common: ondrix.core.InboundHandlerConfig is not registered");
}

// New adds no default outbound manager, so a configuration with an outbound but no manager fails.
// The second half adds a manager by hand and calls AddOutboundHandler directly.
TEST_F(InstanceTest, OutboundHandlersGoToTheManager) {
  Config config;
  config.add_outbound()->set_tag("direct");
  auto no_manager = New(config);
  ASSERT_FALSE(no_manager);
  EXPECT_EQ(no_manager.error().text(), "ondrix: outbound.Manager is not registered in Ondrix core");

  Instance inst;
  auto manager = std::make_shared<TestOutboundManager>("om");
  ASSERT_TRUE(inst.AddFeature(manager));
  ::ondrix::core::OutboundHandlerConfig h;
  h.set_tag("proxy");
  ASSERT_TRUE(AddOutboundHandler(inst, h));
  EXPECT_EQ(manager->handlers, (std::vector<std::string>{"proxy"}));
  h.set_tag("plain");
  auto bad = AddOutboundHandler(inst, h);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "ondrix: not an OutboundHandler");
}

TEST_F(InstanceTest, DeprecatedTransportSettingsWarnTwiceAndStartLogs) {
  Config config;
  config.mutable_transport()->add_transport_settings()->set_protocol_name("tcp");
  auto inst = New(config);
  ASSERT_TRUE(inst);
  const std::string warning =
      "ondrix/common: You are using a deprecated feature: global transport settings. Please update "
      "your config file with latest configuration format, or update your client software.";
  // Both lines come from New alone, as the instance has not been started yet.
  ASSERT_EQ(log.size(), 2u);
  for (const auto& line : log) {
    EXPECT_EQ(line.text, warning);
    EXPECT_EQ(line.severity, corvane::Severity::Info);
  }
  // The settings are read without naming an instance: New stores them outside the one it returns.
  ASSERT_EQ(transport::internet::GlobalTransportSettings().size(), 1u);
  EXPECT_EQ(transport::internet::GlobalTransportSettings()[0].protocol_name(), "tcp");

  // Cleared so that the count of one below covers Start alone.
  log.clear();
  ASSERT_TRUE((*inst)->Start());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].text, "ondrix: Ondrix started");
  EXPECT_EQ(log[0].severity, corvane::Severity::Warning);
}

// Goes the whole way from encoded bytes to a running instance: decode, build, start.
TEST_F(InstanceTest, StartInstanceLoadsProtobufConfigs) {
  pnet::Endpoint router_cfg;
  std::string bytes;
  ASSERT_TRUE(ConfigWithApps({&router_cfg}).SerializeToString(&bytes));
  auto inst = StartInstance("protobuf", bytes);
  ASSERT_TRUE(inst) << inst.error().text();
  EXPECT_TRUE((*inst)->IsRunning());
  // The defaults are not Recorders, so only the configured router shows up here.
  EXPECT_EQ(events, (std::vector<std::string>{"start router"}));

  // The literal contains no zero byte, so its three bytes arrive complete even through a
  // conversion from a C string.
  auto corrupt = StartInstance("protobuf", "\x0a\x05\x0a");
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().text(), "ondrix: failed to decode config: not a valid ondrix.core.Config encoding");

  auto unknown = StartInstance("xml", bytes);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "ondrix: Unable to load config in xml");
  EXPECT_EQ(unknown.error().severity(), corvane::Severity::Warning);
  // Names are looked up as given; the table holds them lower-cased.
  EXPECT_FALSE(StartInstance("Protobuf", bytes));
}

TEST_F(InstanceTest, ConfigLoaderRegistry) {
  // An empty stream is a valid encoding of a Config with nothing set, so what these loads test is
  // the choice of loader and not the content.
  std::istringstream in{std::string()};
  // The extension wins over the format name.
  auto byext = LoadConfig("json", "engine.pb", in);
  EXPECT_TRUE(byext) << byext.error().text();

  // Names are lower-cased before the comparison, so this one collides with the built-in loader.
  auto dup = RegisterConfigLoader({"PROTOBUF", {}, &LoadProtobufConfig});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().text(), "ondrix: protobuf already registered.");
  // The extensions are entered one by one: "x1" is taken before "PB" collides, and it stays
  // registered although the call as a whole fails.
  auto ext = RegisterConfigLoader({"Other", {"x1", "PB"}, &LoadProtobufConfig});
  ASSERT_FALSE(ext);
  EXPECT_EQ(ext.error().text(), "ondrix: pb already registered to Protobuf");
  auto kept = RegisterConfigLoader({"Third", {"X1"}, &LoadProtobufConfig});
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().text(), "ondrix: x1 already registered to Other");
  std::istringstream in2{std::string()};
  // The format "none" is unknown, so only the extension can lead to a loader: the "x1" entry left
  // by the failed registration of "Other" works.
  EXPECT_TRUE(LoadConfig("none", "a.x1", in2));
}

// Inherits the policy role but reports the router's type, so a lookup by type finds an object that
// can't be cast to Router.
class Impostor : public Recorder<features::policy::Manager> {
 public:
  using Recorder::Recorder;
  // Claims the router role without being one.
  const FeatureType& Type() const override { return features::routing::Router::kType; }
  features::policy::Session ForLevel(uint32_t) const override { return {}; }
  features::policy::System ForSystem() const override { return {}; }
};

// EXPECT_DEATH runs its statement in a child process, so the test program survives it. No fixture
// is used, so g_events and g_log are null here.
TEST(InstanceDeathTest, ProgrammingErrorsEndTheProcess) {
  EXPECT_DEATH(
      {
        Instance inst;
        (void)inst.AddFeature(std::make_shared<Impostor>("x"));
        (void)inst.RequireFeatures([](std::shared_ptr<features::routing::Router>) {});
      },
      "Can't get all input parameters");
  EXPECT_DEATH((void)MustFromContext(ctx::Background()), "O is not in context.");
}

// GetFeature, which every Dial calls, reads a published list without any lock; a feature added
// while running publishes a new list and never disturbs a reader of the old one.
TEST_F(InstanceTest, GetFeatureReadsWhileFeaturesAreAddedConcurrently) {
  Instance inst;
  ASSERT_TRUE(inst.AddFeature(std::make_shared<TestRouter>("r")));
  ASSERT_TRUE(inst.Start());
  // Shared between the test's thread and the readers, hence atomic.
  std::atomic<bool> stop{false};
  std::atomic<long> found{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        if (inst.GetFeature(features::routing::Router::kType)) ++found;
      }
    });
  }
  while (found.load() == 0) std::this_thread::yield();  // the readers are reading
  // Recorder's Start appends to events without a lock; the readers only call GetFeature and never
  // touch that vector.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(inst.AddFeature(std::make_shared<TestPolicy>("p" + std::to_string(i))));
  stop = true;
  // The readers hold references to inst, stop and found, so they must be joined before this frame
  // ends.
  for (auto& t : readers) t.join();
  EXPECT_GT(found.load(), 0);
  EXPECT_NE(inst.GetFeature(features::policy::Manager::kType), nullptr);
  (void)inst.Close();
}

// The engine executor of a flow: none before the loops are set; then the loops in turn.
TEST_F(InstanceTest, PicksTheEngineLoopsInTurn) {
  Instance inst;
  EXPECT_FALSE(inst.PickExecutor());
  corvane::exec::Loop stack("stack");
  inst.SetEngineLoops(std::make_shared<corvane::exec::EngineLoops>(2, stack.executor()));
  // The declarators are evaluated from left to right. With two loops, a gets one, b the other, and
  // c comes round to a's again.
  auto a = inst.PickExecutor(), b = inst.PickExecutor(), c = inst.PickExecutor();
  ASSERT_TRUE(a && b && c);
  EXPECT_FALSE(*a == *b);
  EXPECT_TRUE(*a == *c);
  // The stack's own loop is handed to EngineLoops but is not what the first pick returns.
  EXPECT_FALSE(*a == stack.executor());
}

}  // namespace
}  // namespace ondrix
