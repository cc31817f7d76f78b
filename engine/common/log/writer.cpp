/*
 * Turns text into timestamped lines and writes them to a file descriptor, either standard output
 * or a log file. The creators return closures that a writer task calls to get its own fdWriter,
 * which formats each text with FormatLine and passes it to WriteAll.
 */
#include "engine/common/log/writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

namespace ondrix::common::log {

namespace {

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // write errors are ignored: logging never fails the caller
    }
    // A short write is continued: if 40 of 100 bytes were taken, the next turn sends the remaining
    // 60.
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

class fdWriter : public Writer {
 public:
  fdWriter(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~fdWriter() override { Close(); }
  void Write(std::string_view text) override {
    if (fd_ >= 0) WriteAll(fd_, FormatLine(text));
  }
  void Close() override {
    if (owned_ && fd_ >= 0) ::close(fd_);
    // Makes a second Close harmless: the destructor calls it again, and by then the descriptor
    // number may belong to another file.
    fd_ = -1;
  }

 private:
  int fd_;
  bool owned_;
};

int OpenLogFile(const std::string& path) {
  // O_APPEND puts each write at the current end of the file, so reopening keeps earlier lines.
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

}  // namespace

std::string FormatLine(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024/01.
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                 tm.tm_hour, tm.tm_min, tm.tm_sec);
  line.append(text);
  if (text.empty() || text.back() != '\n') line.push_back('\n');
  return line;
}

WriterCreator CreateStdoutLogWriter() {
  return [] { return std::unique_ptr<Writer>(new fdWriter(STDOUT_FILENO, false)); };
}

corvane::Result<WriterCreator> CreateFileLogWriter(const std::string& path) {
  int fd = OpenLogFile(path);
  if (fd < 0) return corvane::Fail(corvane::Error("open " + path + ": " + std::strerror(errno), errno));
  ::close(fd);
  // Captures the path by value, since the closure is called long after the caller's string may be
  // gone.
  return WriterCreator([path]() -> std::unique_ptr<Writer> {
    int f = OpenLogFile(path);
    if (f < 0) return nullptr;
    return std::make_unique<fdWriter>(f, true);
  });
}

}  // namespace ondrix::common::log
