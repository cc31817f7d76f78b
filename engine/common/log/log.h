// The engine's log messages and the process-wide handler slot.
//
// Everything the engine logs is a Message handed to Record, which passes it to the one
// registered Handler under a read lock (so any number of tasks log concurrently). The slot starts
// with a console logger and also receives engine errors written with WriteToLog. Handlers never
// block the caller; a message's text is built by whoever finally writes it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "common/result/result.h"
#include "engine/common/ctx/context.h"

namespace ondrix::common::log {

using corvane::Severity;

// "Unknown", "Error", "Warning", "Info", "Debug".
std::string SeverityName(Severity s);

class Message {
 public:
  virtual ~Message() = default;
  virtual std::string String() const = 0;
};

// "[<severity>] <content>".
class GeneralMessage : public Message {
 public:
  using Content = std::variant<std::string, corvane::Error>;
  GeneralMessage(Severity s, Content content) : Severity_(s), Content_(std::move(content)) {}
  std::string String() const override;
  Severity severity() const { return Severity_; }

 private:
  Severity Severity_;
  Content Content_;
};

enum class AccessStatus { Accepted, Rejected };

// "[<inbound>] <from> <status> [<outbound>] <to> <reason>"; absent values print as "".
struct AccessMessage : public Message {
  std::string From;
  std::string To;
  AccessStatus Status = AccessStatus::Accepted;
  std::string Reason;
  std::string InboundTag;
  std::string OutboundTag;
  std::string String() const override;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void Handle(const std::shared_ptr<const Message>& msg) = 0;
  // The most verbose severity of general messages this handler keeps now (none: it keeps none).
  // Engine errors below it are not even formatted; a handler whose answer changes calls
  // HandlerLevelChanged.
  virtual std::optional<Severity> MostVerbose() const { return Severity::Debug; }
};

// The access-log message of a flow, carried in its context: the flow handler that accepted the
// flow puts it there, the dispatcher fills in the outbound tag and sends it. A shared, mutable
// record like the session values; none when absent.
ctx::Context ContextWithAccessMessage(const ctx::Context& c, std::shared_ptr<AccessMessage> msg);
std::shared_ptr<AccessMessage> AccessMessageFromContext(const ctx::Context& c);

// Hands the message to the current handler.
void Record(std::shared_ptr<const Message> msg);
// Replaces the process-wide handler (null: drop everything).
void RegisterHandler(std::shared_ptr<Handler> handler);
// The registered handler's MostVerbose changed.
void HandlerLevelChanged();

}  // namespace ondrix::common::log
