// Log writers: the console and files, one line per message with the local date and time.
//
// A Writer is used by one writer task only. The console writer writes each line with one system
// call so lines from two loggers never mix; the file writer opens its file (append, created 0600
// less the umask) when made and closes it on Close.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result/result.h"

namespace ondrix::common::log {

class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(std::string_view text) = 0;
  virtual void Close() = 0;
};

// Makes a writer when a writer task starts; null when it cannot (a file that cannot be opened).
using WriterCreator = std::function<std::unique_ptr<Writer>()>;

// "YYYY/MM/DD HH:MM:SS " + text, with a newline added unless the text ends with one.
std::string FormatLine(std::string_view text);

WriterCreator CreateStdoutLogWriter();
// Fails when the file cannot be opened now; later tasks reopen it each time they start.
corvane::Result<WriterCreator> CreateFileLogWriter(const std::string& path);

}  // namespace ondrix::common::log
