// The log application: the feature that routes engine messages to the configured logs.
//
// Owns the access and error handlers built from its settings (ondrix.core.app.log.Config) and
// the table of handler creators by log type. Created, it becomes the process-wide handler at once
// and drops everything until Start; after Close it drops everything again. Never writes itself:
// its handlers' writer tasks do.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "common/result/result.h"
#include "engine/app/log/config.pb.h"
#include "engine/common/ctx/context.h"
#include "engine/common/log/log.h"
#include "engine/common/log/logger.h"
#include "engine/features/feature.h"

namespace ondrix::app::log {

using Config = ::ondrix::core::app::log::Config;
using LogType = ::ondrix::core::app::log::LogType;
namespace clog = common::log;

struct HandlerCreatorOptions {
  std::string Path;
};

// Null handler with success: that log is off.
using HandlerCreator =
    std::function<corvane::Result<std::shared_ptr<clog::generalLogger>>(LogType, const HandlerCreatorOptions&)>;

// Fills the table (filled at start with Console, File and None); a second creator for a type fails.
corvane::Result<void> RegisterHandlerCreator(LogType type, HandlerCreator creator);
// "unable to create log handler for <type name>" when no creator exists for the type.
corvane::Result<std::shared_ptr<clog::generalLogger>> createHandler(LogType type, const HandlerCreatorOptions& options);

class Instance final : public features::Feature, public clog::Handler, public std::enable_shared_from_this<Instance> {
 public:
  static constexpr features::FeatureType kType{"log.Instance"};

  explicit Instance(Config config) : config_(std::move(config)) {}

  corvane::Result<void> Start() override;
  corvane::Result<void> Close() override;
  const features::FeatureType& Type() const override { return kType; }
  void Handle(const std::shared_ptr<const clog::Message>& msg) override;
  // The configured error log level while started with an error log; none otherwise.
  std::optional<corvane::Severity> MostVerbose() const override;

 private:
  mutable std::shared_mutex mu_;
  const Config config_;
  std::shared_ptr<clog::generalLogger> accessLogger_;
  std::shared_ptr<clog::generalLogger> errorLogger_;
  bool active_ = false;
};

// Makes the instance and registers it as the process-wide handler.
corvane::Result<std::shared_ptr<Instance>> New(const ctx::Context& c, const Config& config);

}  // namespace ondrix::app::log
