/*
 * Checks the log app against real files: which messages reach which log and when, and how a bad
 * setting fails the start. The tests configure an instance, start it, push messages through the
 * process-wide logging calls and close it. Because the writers run on their own, a file is polled
 * for the last expected line before its contents are checked. Teardown unhooks the instance from
 * the process before the test's directory is removed.
 */
#include "engine/app/log/log.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "engine/common/errors/errors.h"
#include "engine/common/errors/logged.h"
#include "engine/common/type.h"

namespace ondrix::app::log {
namespace {

namespace fs = std::filesystem;
using core::app::log::Config;

class LogApp : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run side by side in separate processes out of
    // each other's files.
    dir_ = fs::temp_directory_path() / ("ondrix_applog_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    clog::RegisterHandler(nullptr);
    fs::remove_all(dir_);
  }
  std::string Read(const std::string& name) {
    // A file that does not exist yet reads as empty text, which lets ReadOnceWritten poll before
    // the writer has made it.
    std::ifstream in(dir_ / name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The file once `last` is in it: closing a logger never waits for its writer task, which
  // writes what it took in order, so once the last line is there all before it are too.
  std::string ReadOnceWritten(const std::string& name, std::string_view last) {
    std::string text;
    // Gives up after 5 s and returns what it last read, so a missing line fails an expectation
    // instead of hanging the test.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         std::chrono::steady_clock::now() < end;) {
      text = Read(name);
      if (text.find(last) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return text;
  }
  fs::path dir_;
};

// Goes straight to the process-wide handler, so the app's own level check in Handle decides what
// is kept.
void Record(corvane::Severity s, std::string text) {
  clog::Record(std::make_shared<clog::GeneralMessage>(s, std::move(text)));
}

// Level Warning: errors and warnings pass, info does not; access messages go to their own file.
// Messages before Start and after Close are dropped.
TEST_F(LogApp, RoutesByKindAndLevelWhileActive) {
  Config config;
  config.set_error_log_type(core::app::log::File);
  config.set_error_log_path((dir_ / "error.log").string());
  config.set_error_log_level(core::common::log::Warning);
  config.set_access_log_type(core::app::log::File);
  config.set_access_log_path((dir_ / "access.log").string());

  // Created through the engine's registry, as the instance does.
  auto obj = common::CreateObject(ctx::Background(), config);
  ASSERT_TRUE(obj) << obj.error().text();
  auto app = std::dynamic_pointer_cast<Instance>(*obj);
  ASSERT_NE(app, nullptr);
  // Compared by address: the instance must return the one static kType, not a copy.
  EXPECT_EQ(&app->Type(), &Instance::kType);

  // The instance is registered by now but not started, so Handle drops this.
  Record(corvane::Severity::Error, "before start");
  // Engine errors nobody keeps are not even formatted: the level is known to their writers.
  EXPECT_FALSE(common::errors::Logged(corvane::Severity::Error));
  ASSERT_TRUE(app->Start());
  EXPECT_TRUE(common::errors::Logged(corvane::Severity::Warning));
  EXPECT_FALSE(common::errors::Logged(corvane::Severity::Info));
  common::errors::Module engine{"app/test"};
  engine("engine info").WriteToLog();
  engine("engine warning").AtWarning().WriteToLog();
  Record(corvane::Severity::Info, "too chatty");
  Record(corvane::Severity::Warning, "worth a look");
  Record(corvane::Severity::Error, "broken");
  auto access = std::make_shared<clog::AccessMessage>();
  access->InboundTag = "corvane";
  access->From = "10.0.0.2:5000";
  access->To = "tcp:example.com:443";
  clog::Record(access);
  ASSERT_TRUE(app->Close());
  Record(corvane::Severity::Error, "after close");
  EXPECT_FALSE(common::errors::Logged(corvane::Severity::Error));

  // "broken" is the last record the level lets through before Close. Once it is in the file, the
  // messages sent ahead of it have had their turn, so their absence means they were filtered.
  std::string errors = ReadOnceWritten("error.log", " [Error] broken\n");
  // Only one access message was sent, so the first newline marks the complete line.
  std::string accessLog = ReadOnceWritten("access.log", "\n");
  EXPECT_EQ(errors.find("before start"), std::string::npos);
  EXPECT_EQ(errors.find("too chatty"), std::string::npos);
  EXPECT_EQ(errors.find("engine info"), std::string::npos);
  EXPECT_NE(errors.find(" [Warning] ondrix/app/test: engine warning\n"), std::string::npos);
  EXPECT_NE(errors.find(" [Warning] worth a look\n"), std::string::npos);
  EXPECT_NE(errors.find(" [Error] broken\n"), std::string::npos);
  EXPECT_EQ(errors.find("after close"), std::string::npos);
  EXPECT_EQ(errors.find("Logger started"), std::string::npos);  // debug, above the level
  EXPECT_NE(accessLog.find(" [corvane] 10.0.0.2:5000 accepted [] tcp:example.com:443 \n"), std::string::npos);
}

// Event has no creator in the table. Each case sets it for one of the two logs and expects the
// error that names that log.
TEST_F(LogApp, EventTypeFailsTheStart) {
  struct Case {
    bool access;
    std::string want;
  } cases[] = {{true, "failed to initialize access logger"}, {false, "failed to initialize error logger"}};
  for (const auto& c : cases) {
    Config config;
    if (c.access) {
      config.set_access_log_type(core::app::log::Event);
    } else {
      // The access log type keeps its default, None, which succeeds with a null logger, so Start
      // gets as far as the error log.
      config.set_error_log_type(core::app::log::Event);
    }
    auto app = New(ctx::Background(), config);
    ASSERT_TRUE(app);
    auto r = (*app)->Start();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find(c.want), std::string::npos) << r.error().text();
    ASSERT_NE(r.error().inner(), nullptr);
    EXPECT_NE(r.error().inner()->text().find("unable to create log handler for Event"), std::string::npos);
    // createHandler sets no severity on the cause; the warning comes from the error Start wraps
    // around it.
    EXPECT_EQ(common::errors::EffectiveSeverity(r.error()), corvane::Severity::Warning);
  }
  Config bad;
  bad.set_error_log_type(core::app::log::File);
  // File does have a creator. Here the creator itself fails, because the directory in the path
  // does not exist.
  bad.set_error_log_path((dir_ / "no" / "such" / "dir.log").string());
  auto app = New(ctx::Background(), bad);
  auto r = (*app)->Start();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("failed to initialize error logger"), std::string::npos);
}

TEST_F(LogApp, DebugLevelLetsEverythingThroughAndNoneTurnsALogOff) {
  Config config;
  config.set_error_log_type(core::app::log::File);
  config.set_error_log_path((dir_ / "e.log").string());
  config.set_error_log_level(core::common::log::Debug);
  auto app = New(ctx::Background(), config);
  ASSERT_TRUE((*app)->Start());
  Record(corvane::Severity::Debug, "details");
  clog::Record(std::make_shared<clog::AccessMessage>());  // access log is None: dropped
  ASSERT_TRUE((*app)->Close());
  // "details" is recorded after the start message, so once it shows up both lines can be checked.
  std::string errors = ReadOnceWritten("e.log", "[Debug] details");
  EXPECT_NE(errors.find("[Debug] ondrix/app/log: Logger started"), std::string::npos);
  EXPECT_NE(errors.find("[Debug] details"), std::string::npos);
  // "accepted" stands in the access line the first test expects, so finding it here would mean an
  // access message had leaked into the error log.
  EXPECT_EQ(errors.find("accepted"), std::string::npos);
}

}  // namespace
}  // namespace ondrix::app::log
