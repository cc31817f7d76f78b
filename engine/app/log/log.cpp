/*
 * Builds loggers by log type and hands engine messages to them while an instance is started. A
 * locked table maps a type to its creator; Start asks it for an access and an error logger, and
 * Handle then picks between them by the kind of message. Senders share the instance's lock, while
 * Start and Close hold it alone to swap the loggers. Level changes are announced after that lock
 * is released.
 */
#include "engine/app/log/log.h"

#include <map>
#include <mutex>

#include "engine/common/errors/errors.h"
#include "engine/common/type.h"

namespace ondrix::app::log {

namespace {

constexpr common::errors::Module newError{"app/log"};

struct CreatorTable {
  std::mutex mu;
  std::map<int, HandlerCreator> creators;
};

CreatorTable& Creators() {
  // Built on the first call and never destroyed, so static initializers in other files can
  // register creators and late callers at exit still find the table.
  static CreatorTable* table = [] {
    auto* t = new CreatorTable();
    t->creators[core::app::log::Console] =
        [](LogType, const HandlerCreatorOptions&) -> corvane::Result<std::shared_ptr<clog::generalLogger>> {
      return clog::NewLogger(clog::CreateStdoutLogWriter());
    };
    t->creators[core::app::log::File] =
        [](LogType, const HandlerCreatorOptions& o) -> corvane::Result<std::shared_ptr<clog::generalLogger>> {
      CORVANE_TRY(creator, clog::CreateFileLogWriter(o.Path));
      return clog::NewLogger(std::move(creator));
    };
    t->creators[core::app::log::None] =
        [](LogType, const HandlerCreatorOptions&) -> corvane::Result<std::shared_ptr<clog::generalLogger>> {
      // A null logger counts as success: Start stores it, and Handle and Close test for it before
      // use.
      return std::shared_ptr<clog::generalLogger>();
    };
    return t;
  }();
  return *table;
}

}  // namespace

corvane::Result<void> RegisterHandlerCreator(LogType type, HandlerCreator creator) {
  auto& t = Creators();
  std::lock_guard lk(t.mu);
  if (!t.creators.emplace(type, std::move(creator)).second) {
    return corvane::Fail(
        newError("log handler for ", core::app::log::LogType_Name(type), " is already registered").AtError());
  }
  return corvane::Ok();
}

corvane::Result<std::shared_ptr<clog::generalLogger>> createHandler(LogType type,
                                                                    const HandlerCreatorOptions& options) {
  HandlerCreator creator;
  {
    auto& t = Creators();
    std::lock_guard lk(t.mu);
    auto it = t.creators.find(type);
    if (it == t.creators.end()) {
      return corvane::Fail(newError("unable to create log handler for ", core::app::log::LogType_Name(type)));
    }
    // Copied out so that the creator runs without the table's lock, and could itself register
    // another one.
    creator = it->second;
  }
  return creator(type, options);
}

corvane::Result<void> Instance::Start() {
  {
    std::unique_lock lk(mu_);
    if (active_) return corvane::Ok();
    // Creators run under the instance's exclusive lock here, so they must not log through this
    // instance: Handle would ask for the same lock.
    auto access = createHandler(config_.access_log_type(), {config_.access_log_path()});
    if (!access) {
      return corvane::Fail(newError("failed to initialize access logger").Base(access.take_error()).AtWarning());
    }
    auto error = createHandler(config_.error_log_type(), {config_.error_log_path()});
    if (!error) {
      // The access logger is held only by this local so far. It is closed here because a failed
      // start leaves active_ false, and Close would then return early.
      if (*access) (*access)->Close();
      return corvane::Fail(newError("failed to initialize error logger").Base(error.take_error()).AtWarning());
    }
    accessLogger_ = std::move(*access);
    errorLogger_ = std::move(*error);
    active_ = true;
  }
  clog::HandlerLevelChanged();
  // Logged after the lock is released: the message comes back to Handle, which takes it shared.
  newError("Logger started").AtDebug().WriteToLog();
  return corvane::Ok();
}

void Instance::Handle(const std::shared_ptr<const clog::Message>& msg) {
  std::shared_lock lk(mu_);
  if (!active_) return;
  if (const auto* g = dynamic_cast<const clog::GeneralMessage*>(msg.get())) {
    // A lower number is more severe: with Warning configured, Error and Warning pass and Info
    // stops. Both enums must number their levels alike for the casts to hold.
    if (errorLogger_ && static_cast<int>(config_.error_log_level()) >= static_cast<int>(g->severity())) {
      errorLogger_->Handle(msg);
    }
  } else if (dynamic_cast<const clog::AccessMessage*>(msg.get()) != nullptr) {
    if (accessLogger_) accessLogger_->Handle(msg);
  }
}

std::optional<corvane::Severity> Instance::MostVerbose() const {
  std::shared_lock lk(mu_);
  if (!active_ || !errorLogger_) return std::nullopt;
  return static_cast<corvane::Severity>(config_.error_log_level());
}

corvane::Result<void> Instance::Close() {
  // Sent while the instance is still active and before the lock is taken, so an error log at Debug
  // level gets it.
  newError("Logger closing").AtDebug().WriteToLog();
  std::shared_ptr<clog::generalLogger> access, error;
  {
    std::unique_lock lk(mu_);
    if (!active_) return corvane::Ok();
    active_ = false;
    // Taking the exclusive lock waits out running Handle calls, and later ones see active_ false,
    // so neither logger is handed a message after its Close.
    access = std::move(accessLogger_);
    error = std::move(errorLogger_);
  }
  clog::HandlerLevelChanged();
  // Each Close ends its writer task after the messages it already took.
  if (access) access->Close();
  if (error) error->Close();
  return corvane::Ok();
}

corvane::Result<std::shared_ptr<Instance>> New(const ctx::Context&, const Config& config) {
  auto g = std::make_shared<Instance>(config);
  clog::RegisterHandler(g);
  return g;
}

// Registered with the engine's creators; linking the log app pulls this in (anchor below).
extern "C" {
extern int ondrix_app_log_anchor;
int ondrix_app_log_anchor = common::RegisterConfigAtStart<Config>(
    [](const ctx::Context& c, const Config& config) -> corvane::Result<common::ObjectPtr> {
      CORVANE_TRY(instance, New(c, config));
      return common::ObjectPtr(std::move(instance));
    });
}

}  // namespace ondrix::app::log
