#include "engine/common/log/log.h"

#include <shared_mutex>

#include "engine/common/errors/errors.h"
#include "engine/common/errors/logged.h"
#include "engine/common/log/logger.h"

namespace ondrix::common::log {

namespace {

struct syncHandler {
  std::shared_mutex mu;
  std::shared_ptr<Handler> handler;
};

syncHandler& Slot() {
  // Never destroyed: tasks may still log while the process exits.
  static syncHandler* slot = [] {
    auto* s = new syncHandler();
    s->handler = NewLogger(CreateStdoutLogWriter());
    return s;
  }();
  return *slot;
}

// Engine errors written with WriteToLog arrive here as general messages.
void ErrorSink(Severity severity, const corvane::Error& content) {
  Record(std::make_shared<GeneralMessage>(severity, content));
}

}  // namespace

// Linking this module installs the sink (the log app anchors it into every engine binary).
extern "C" {
extern int ondrix_common_log_anchor;
int ondrix_common_log_anchor = [] {
  errors::SetLogSink(&ErrorSink);
  return 1;
}();
}

std::string SeverityName(Severity s) { return errors::SeverityName(s); }

std::string GeneralMessage::String() const {
  std::string out = "[" + SeverityName(Severity_) + "] ";
  if (const auto* e = std::get_if<corvane::Error>(&Content_)) {
    out += e->text();
  } else {
    out += std::get<std::string>(Content_);
  }
  return out;
}

std::string AccessMessage::String() const {
  std::string out;
  out.reserve(64 + From.size() + To.size() + Reason.size());
  out += "[";
  out += InboundTag;
  out += "] ";
  out += From;
  out += Status == AccessStatus::Accepted ? " accepted " : " rejected ";
  out += "[";
  out += OutboundTag;
  out += "] ";
  out += To;
  out += " ";
  out += Reason;
  return out;
}

void Record(std::shared_ptr<const Message> msg) {
  auto& s = Slot();
  std::shared_lock lk(s.mu);
  if (s.handler) s.handler->Handle(msg);
}

void RegisterHandler(std::shared_ptr<Handler> handler) {
  auto& s = Slot();
  std::shared_ptr<Handler> old;
  {
    std::unique_lock lk(s.mu);
    old = std::exchange(s.handler, std::move(handler));
    errors::SetLogLevel(&ErrorSink, s.handler ? s.handler->MostVerbose() : std::nullopt);
  }
  // The replaced handler goes away outside the lock; nothing waits for its writer task.
}

void HandlerLevelChanged() {
  auto& s = Slot();
  std::unique_lock lk(s.mu);  // one change at a time: the last answer is the one that stays
  errors::SetLogLevel(&ErrorSink, s.handler ? s.handler->MostVerbose() : std::nullopt);
}

namespace {
const ctx::Key kAccessMessageKey{"log.accessMessage"};
}  // namespace

ctx::Context ContextWithAccessMessage(const ctx::Context& c, std::shared_ptr<AccessMessage> msg) {
  return ctx::WithValue(c, kAccessMessageKey, std::move(msg));
}

std::shared_ptr<AccessMessage> AccessMessageFromContext(const ctx::Context& c) {
  const auto* p = c.Get<std::shared_ptr<AccessMessage>>(kAccessMessageKey);
  return p ? *p : nullptr;
}

}  // namespace ondrix::common::log
