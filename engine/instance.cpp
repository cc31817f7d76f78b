/*
 * Builds an engine instance from a configuration and runs it. New creates the configured apps,
 * adds those that are features, fills missing roles with defaults, checks that no dependency
 * request is left waiting, and only then adds the inbound and outbound handlers. AddFeature
 * publishes a new feature list and, before the start, retries waiting requests; Require runs a
 * request at once or queues it. Start and Close walk the list in registration order. One mutex
 * guards the lists and the queue, another keeps Start and Close apart.
 */
#include "engine/instance.h"

#include <algorithm>
#include <sstream>

#include "engine/common/platform/env.h"
#include "engine/common/serial/typed_message.h"
#include "engine/features/dns/localdns/client.h"
#include "engine/features/inbound/inbound.h"
#include "engine/features/outbound/outbound.h"
#include "engine/features/policy/default_manager.h"
#include "engine/features/routing/default_router.h"
#include "engine/features/stats/noop_manager.h"
#include "engine/transport/internet/global_settings.h"

namespace ondrix {
namespace {

constexpr common::errors::Module newError{""};
const ctx::Key kInstanceKey{"core.instance"};

}  // namespace

namespace detail {
void PanicMissingParameters() { common::errors::Panic("Can't get all input parameters"); }
}  // namespace detail

// An empty list is published first because Snapshot dereferences the current pointer without a
// null test.
Instance::Instance() {
  snapshots_.push_back(std::make_unique<const FeatureList>());
  current_.store(snapshots_.back().get(), std::memory_order_release);
}

void Instance::SetEngineLoops(std::shared_ptr<corvane::exec::EngineLoops> loops) { loops_ = std::move(loops); }

std::optional<corvane::exec::SerialExecutor> Instance::PickExecutor() {
  if (!loops_) return std::nullopt;
  return loops_->Pick();
}

std::size_t EngineLoopCount() {
  static const std::size_t k = [] {
    // Clamped before the cast, since a negative value would turn into a huge size_t: -3 gives 0
    // and 1000 gives 256.
    int32_t v = common::platform::NewEnvFlag("ondrix.engine.loops").GetValueAsInt(0);
    return static_cast<std::size_t>(std::clamp<int32_t>(v, 0, 256));
  }();
  return k;
}

size_t Instance::PendingResolutions() const {
  std::lock_guard lock(mu_);
  return resolutions_.size();
}

FeaturePtr Instance::GetFeature(const features::FeatureType& type) const {
  for (const auto& f : Snapshot()) {
    // Roles are compared by the address of their type object, not by its text, so a feature must
    // return the very kType object that its role declares.
    if (&f->Type() == &type) return f;
  }
  return nullptr;
}

// The two layers mean different things: an empty optional says that a role is missing and the
// callback did not run, while a value is the result of a callback that did run. The features in
// found follow the order of deps.
std::optional<corvane::Result<void>> Instance::Resolve(const Resolution& r) const {
  std::vector<FeaturePtr> found;
  found.reserve(r.deps.size());
  for (const features::FeatureType* dep : r.deps) {
    FeaturePtr f = GetFeature(*dep);
    if (!f) return std::nullopt;
    found.push_back(std::move(f));
  }
  return r.callback(found);
}

// Success means either that the callback ran or that the request was queued; New tells the two
// apart later through PendingResolutions. Resolve runs before the lock is taken because the
// callback may call back into the instance, and mu_ is not recursive.
corvane::Result<void> Instance::Require(Resolution r) {
  if (auto done = Resolve(r)) return std::move(*done);
  std::lock_guard lock(mu_);
  resolutions_.push_back(std::move(r));
  return corvane::Ok();
}

corvane::Result<void> Instance::AddFeature(FeaturePtr feature) {
  {
    std::lock_guard lock(mu_);
    // The copy is made under mu_ so that two additions cannot each start from the same list and
    // lose one feature. The release store pairs with the acquire load in Snapshot, so a reader
    // that sees the new pointer sees the complete list. Moving the unique_ptr afterwards does not
    // change the list's address.
    auto next = std::make_unique<FeatureList>(Snapshot());
    next->push_back(feature);
    current_.store(next.get(), std::memory_order_release);
    snapshots_.push_back(std::move(next));
  }
  if (IsRunning()) {
    if (auto r = feature->Start(); !r) newError("failed to start feature").Base(r.error()).WriteToLog();
    return corvane::Ok();
  }

  std::vector<Resolution> pending;
  {
    std::lock_guard lock(mu_);
    // Taking the whole queue out lets the callbacks run without mu_, which a nested
    // RequireFeatures or AddFeature locks itself.
    pending.swap(resolutions_);
  }
  if (pending.empty()) return corvane::Ok();

  // Callbacks may register new requests meanwhile; they queue behind the ones kept here.
  std::vector<Resolution> kept;
  // After the first failure the remaining requests are kept without being tried, and the failed
  // one is dropped. If the first of three lacks a role and the second fails, the first and third
  // go back to the queue.
  std::optional<corvane::Error> failure;
  for (size_t i = 0; i < pending.size(); ++i) {
    if (failure) {
      kept.push_back(std::move(pending[i]));
      continue;
    }
    auto done = Resolve(pending[i]);
    if (!done) {
      kept.push_back(std::move(pending[i]));
    } else if (!*done) {
      failure = done->take_error();
    }
  }
  {
    std::lock_guard lock(mu_);
    for (auto& r : resolutions_) kept.push_back(std::move(r));
    resolutions_ = std::move(kept);
  }
  if (failure) return corvane::Fail(std::move(*failure));
  return corvane::Ok();
}

// access_ stays locked while the features start, so a feature's Start must not call the instance's
// Start or Close, which would lock it again.
corvane::Result<void> Instance::Start() {
  std::lock_guard lock(access_);
  // Set before the loop, which walks the list as it was at its beginning: a feature added from
  // inside another one's Start is started by AddFeature and not a second time here.
  running_.store(true, std::memory_order_release);
  for (const auto& f : Snapshot()) {
    if (auto r = f->Start(); !r) return r;
  }
  newError("Ondrix started").AtWarning().WriteToLog();
  return corvane::Ok();
}

// Does not check that the instance was started, so a feature's Close can run without a Start
// before it. One failure does not stop the loop; the texts are joined into a single error at the
// end.
corvane::Result<void> Instance::Close() {
  std::lock_guard lock(access_);
  running_.store(false, std::memory_order_release);
  std::string all;
  bool failed = false;
  for (const auto& f : Snapshot()) {
    if (auto r = f->Close(); !r) {
      failed = true;
      all += r.error().text();
    }
  }
  if (failed) return corvane::Fail(newError("failed to close all features").Base(newError(all)));
  return corvane::Ok();
}

Instance* FromContext(const ctx::Context& c) {
  const Instance* const* p = c.Get<Instance*>(kInstanceKey);
  return p ? const_cast<Instance*>(*p) : nullptr;
}

Instance& MustFromContext(const ctx::Context& c) {
  Instance* i = FromContext(c);
  if (i == nullptr) common::errors::Panic("O is not in context.");
  return *i;
}

// Only the raw pointer is stored, so the context does not keep the instance alive.
ctx::Context ContextWithInstance(const ctx::Context& parent, Instance* instance) {
  return ctx::WithValue(parent, kInstanceKey, instance);
}

// A null instance is allowed and leaves a plain background context, in which a creator that calls
// MustFromContext panics.
corvane::Result<common::ObjectPtr> CreateObject(Instance* instance, const google::protobuf::Message& config) {
  ctx::Context c = ctx::Background();
  if (instance != nullptr) c = ContextWithInstance(c, instance);
  return common::CreateObject(c, config);
}

corvane::Result<void> AddInboundHandler(Instance& instance, const ::ondrix::core::InboundHandlerConfig& config) {
  CORVANE_TRY(obj, CreateObject(&instance, config));
  auto handler = std::dynamic_pointer_cast<features::inbound::Handler>(obj);
  if (!handler) return corvane::Fail(newError("not an InboundHandler"));
  // New supplies no default for this role, nor for the outbound manager, so the configuration's
  // apps must include one before a handler can be added.
  auto manager = instance.GetFeature<features::inbound::Manager>();
  if (!manager) return corvane::Fail(newError("inbound.Manager is not registered in Ondrix core"));
  return manager->AddHandler(ctx::Background(), std::move(handler));
}

corvane::Result<void> AddOutboundHandler(Instance& instance, const ::ondrix::core::OutboundHandlerConfig& config) {
  CORVANE_TRY(obj, CreateObject(&instance, config));
  auto handler = std::dynamic_pointer_cast<features::outbound::Handler>(obj);
  if (!handler) return corvane::Fail(newError("not an OutboundHandler"));
  auto manager = instance.GetFeature<features::outbound::Manager>();
  if (!manager) return corvane::Fail(newError("outbound.Manager is not registered in Ondrix core"));
  return manager->AddHandler(ctx::Background(), std::move(handler));
}

corvane::Result<std::shared_ptr<Instance>> New(const Config& config) {
  auto server = std::make_shared<Instance>();

  if (config.has_transport()) {
    common::PrintDeprecatedFeatureWarning("global transport settings");
    const auto& settings = config.transport().transport_settings();
    transport::internet::ApplyGlobalTransportSettings({settings.begin(), settings.end()});
  }

  // The order of apps becomes the start order. An app may require a role that a later app
  // provides, as its request waits in the queue. An object that is not a feature is created but
  // not added to the instance.
  for (const auto& app : config.app()) {
    CORVANE_TRY(settings, common::serial::GetInstance(app));
    CORVANE_TRY(obj, CreateObject(server.get(), *settings));
    if (auto feature = std::dynamic_pointer_cast<features::Feature>(obj)) {
      if (auto r = server->AddFeature(std::move(feature)); !r) return corvane::Fail(r.take_error());
    }
  }

  struct Default {
    const features::FeatureType& type;
    FeaturePtr (*make)();
  };
  const Default defaults[] = {
      {features::dns::Client::kType, [] { return FeaturePtr(std::make_shared<features::dns::localdns::Client>()); }},
      {features::policy::Manager::kType,
       [] { return FeaturePtr(std::make_shared<features::policy::DefaultManager>()); }},
      {features::routing::Router::kType,
       [] { return FeaturePtr(std::make_shared<features::routing::DefaultRouter>()); }},
      {features::stats::Manager::kType, [] { return FeaturePtr(std::make_shared<features::stats::NoopManager>()); }},
  };
  for (const auto& d : defaults) {
    // Runs after the apps so that a configured feature takes precedence and a default only fills a
    // role still empty. Adding a default also retries the requests that wait for it.
    if (!server->GetFeature(d.type)) {
      if (auto r = server->AddFeature(d.make()); !r) return corvane::Fail(r.take_error());
    }
  }

  // Checked after the defaults, the last features added here, so a request still waiting at this
  // point names a role that nothing has provided.
  if (server->PendingResolutions() > 0) return corvane::Fail(newError("not all dependency are resolved."));

  for (const auto& in : config.inbound()) {
    if (auto r = AddInboundHandler(*server, in); !r) return corvane::Fail(r.take_error());
  }
  for (const auto& out : config.outbound()) {
    if (auto r = AddOutboundHandler(*server, out); !r) return corvane::Fail(r.take_error());
  }
  return server;
}

corvane::Result<std::shared_ptr<Instance>> StartInstance(std::string_view format_name, std::string_view bytes) {
  std::istringstream input{std::string(bytes)};
  CORVANE_TRY(config, LoadConfig(format_name, "", input));
  CORVANE_TRY(server, New(config));
  if (auto r = server->Start(); !r) return corvane::Fail(r.take_error());
  return server;
}

}  // namespace ondrix
