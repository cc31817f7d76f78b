#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <future>

#include <gtest/gtest.h>

#include "engine/common/errors/errors.h"
#include "engine/common/log/log.h"
#include "engine/common/log/logger.h"
#include "engine/common/log/writer.h"

namespace ondrix::common::log {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::shared_ptr<const Message> Text(std::string s) {
  return std::make_shared<GeneralMessage>(Severity::Info, std::move(s));
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

template <class F>
bool WaitFor(F cond, std::chrono::milliseconds limit = 10s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return cond();
}

// A fresh directory per test (ctest runs tests in parallel).
class TempDir {
 public:
  TempDir()
      : path_(fs::temp_directory_path() /
              ("ondrix_log_" + std::to_string(::getpid()) + "_" + std::to_string(next_++))) {
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  static inline int next_ = 0;
  fs::path path_;
};

TEST(LogMessage, Texts) {
  GeneralMessage g(Severity::Warning, corvane::Error("ondrix/app/router: no rule"));
  EXPECT_EQ(g.String(), "[Warning] ondrix/app/router: no rule");
  AccessMessage a;
  a.InboundTag = "socks-in";
  a.From = "127.0.0.1:50000";
  a.To = "tcp:example.com:443";
  EXPECT_EQ(a.String(), "[socks-in] 127.0.0.1:50000 accepted [] tcp:example.com:443 ");
  a.Status = AccessStatus::Rejected;
  a.OutboundTag = "direct";
  a.Reason = "blocked";
  EXPECT_EQ(a.String(), "[socks-in] 127.0.0.1:50000 rejected [direct] tcp:example.com:443 blocked");

  // "YYYY/MM/DD HH:MM:SS hello\n": digits where the pattern has 9, the separators as given.
  auto matches = [](const std::string& got) {
    const std::string pattern = "9999/99/99 99:99:99 hello\n";
    if (got.size() != pattern.size()) return false;
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (pattern[i] == '9' ? !std::isdigit(static_cast<unsigned char>(got[i])) : got[i] != pattern[i]) return false;
    }
    return true;
  };
  EXPECT_TRUE(matches(FormatLine("hello")));
  EXPECT_TRUE(matches(FormatLine("hello\n")));  // no second newline
}

class Capture : public Handler {
 public:
  std::mutex mu;
  std::vector<std::string> lines;
  void Handle(const std::shared_ptr<const Message>& m) override {
    std::lock_guard lk(mu);
    lines.push_back(m->String());
  }
};

TEST(LogSlot, RecordGoesToTheRegisteredHandlerAndEngineErrorsArrive) {
  auto cap = std::make_shared<Capture>();
  RegisterHandler(cap);
  Record(Text("direct"));
  errors::Module mod{"app/test"};
  mod("failed to dial").AtWarning().WriteToLog();
  RegisterHandler(nullptr);
  Record(Text("dropped"));
  ASSERT_EQ(cap->lines.size(), 2u);
  EXPECT_EQ(cap->lines[0], "[Info] direct");
  EXPECT_EQ(cap->lines[1], "[Warning] ondrix/app/test: failed to dial");
}

// A writer whose creation waits for a go-ahead, and which records its lines.
struct GatedWriter {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::vector<std::string> lines;

  WriterCreator Creator() {
    return [this]() -> std::unique_ptr<Writer> {
      std::unique_lock lk(mu);
      cv.wait(lk, [this] { return open; });
      struct W : Writer {
        GatedWriter* g;
        explicit W(GatedWriter* gw) : g(gw) {}
        void Write(std::string_view t) override {
          std::lock_guard lk(g->mu);
          g->lines.emplace_back(t);
        }
        void Close() override {}
      };
      return std::make_unique<W>(this);
    };
  }
  void Open() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  std::size_t Count() {
    std::lock_guard lk(mu);
    return lines.size();
  }
};

// Seventeen messages while the writer task is still starting: sixteen are queued, the last is
// dropped, and Handle never waits.
TEST(GeneralLogger, QueueHoldsSixteenWhileTheWriterStarts) {
  GatedWriter gw;
  auto logger = NewLogger(gw.Creator());
  for (int i = 0; i < 17; ++i) logger->Handle(Text("m" + std::to_string(i)));
  EXPECT_EQ(logger->TasksStarted(), 1);  // one token: one writer task
  gw.Open();
  ASSERT_TRUE(WaitFor([&] { return gw.Count() == 16; }));
  logger->Handle(Text("after"));
  ASSERT_TRUE(WaitFor([&] { return gw.Count() == 17; }));
  logger->Close();
  EXPECT_EQ(gw.lines.front(), "[Info] m0\n");
  EXPECT_EQ(gw.lines[15], "[Info] m15\n");
  EXPECT_EQ(gw.lines[16], "[Info] after\n");
}

// A console that stalls (a full pipe nobody reads): closing the logger and replacing the slot's
// handler return at once, and later messages are still accepted without waiting.
TEST(GeneralLogger, CloseAndReplacementNeverWaitForAStalledWriter) {
  struct Stall {
    std::mutex mu;
    std::condition_variable cv;
    bool writing = false, release = false;
  };
  auto stall = std::make_shared<Stall>();
  WriterCreator creator = [stall]() -> std::unique_ptr<Writer> {
    struct W : Writer {
      std::shared_ptr<Stall> s;
      explicit W(std::shared_ptr<Stall> st) : s(std::move(st)) {}
      void Write(std::string_view) override {
        std::unique_lock lk(s->mu);
        s->writing = true;
        s->cv.notify_all();
        s->cv.wait(lk, [this] { return s->release; });
      }
      void Close() override {}
    };
    return std::make_unique<W>(stall);
  };
  auto logger = NewLogger(creator);
  RegisterHandler(logger);
  Record(Text("stuck"));
  {
    std::unique_lock lk(stall->mu);
    ASSERT_TRUE(stall->cv.wait_for(lk, 5s, [&] { return stall->writing; }));
  }
  auto closing = std::async(std::launch::async, [&] {
    logger->Handle(Text("while stalled"));
    RegisterHandler(nullptr);  // the slot lets go of the logger
    logger->Close();
    logger.reset();  // the last owner: its writer task still runs
  });
  EXPECT_EQ(closing.wait_for(2s), std::future_status::ready) << "logging waited for a stalled writer";
  {
    std::lock_guard lk(stall->mu);
    stall->release = true;
  }
  stall->cv.notify_all();
  closing.wait();
}

// After a quiet period the writer task ends and closes the file; the next message reopens it in
// append mode. A file that cannot be reopened keeps messages queued until it can.
TEST(GeneralLogger, FileIsClosedWhenIdleAndReopenedForAppending) {
  TempDir dir;
  fs::path sub = dir.path() / "logs";
  fs::create_directories(sub);
  fs::path file = sub / "error.log";
  auto creator = CreateFileLogWriter(file.string());
  ASSERT_TRUE(creator);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::group_all, fs::perms::none);  // 0600 less umask

  auto logger = NewLogger(*creator, 20ms);
  logger->Handle(Text("first"));
  ASSERT_TRUE(WaitFor([&] { return ReadFile(file).find("first") != std::string::npos; }));
  ASSERT_TRUE(WaitFor([&] { return !logger->Running(); }));  // idle: the task ended

  logger->Handle(Text("second"));
  ASSERT_TRUE(WaitFor([&] { return ReadFile(file).find("second") != std::string::npos; }));
  EXPECT_EQ(logger->TasksStarted(), 2);
  std::string content = ReadFile(file);
  EXPECT_LT(content.find("[Info] first"), content.find("[Info] second"));  // appended
  ASSERT_TRUE(WaitFor([&] { return !logger->Running(); }));

  fs::remove_all(sub);  // reopening fails now
  logger->Handle(Text("queued"));
  ASSERT_TRUE(WaitFor([&] { return !logger->Running(); }));
  fs::create_directories(sub);
  logger->Handle(Text("later"));
  ASSERT_TRUE(WaitFor([&] { return ReadFile(file).find("later") != std::string::npos; }));
  content = ReadFile(file);
  EXPECT_NE(content.find("[Info] queued"), std::string::npos);
  logger->Close();

  EXPECT_FALSE(CreateFileLogWriter((dir.path() / "missing" / "x.log").string()));
}

// The access message rides in the flow's context as one shared record: whoever finds it changes
// it in place.
TEST(LogContext, AccessMessageIsOneSharedRecordInTheContext) {
  EXPECT_EQ(AccessMessageFromContext(ctx::Background()), nullptr);
  auto msg = std::make_shared<AccessMessage>();
  msg->From = "10.0.0.2:5000";
  ctx::Context c = ContextWithAccessMessage(ctx::Background(), msg);
  static const ctx::Key kOther{"other"};
  ctx::Context later = ctx::WithValue(c, kOther, 1);
  auto found = AccessMessageFromContext(later);
  ASSERT_EQ(found, msg);
  found->OutboundTag = "direct";
  EXPECT_EQ(msg->OutboundTag, "direct");
}

}  // namespace
}  // namespace ondrix::common::log
