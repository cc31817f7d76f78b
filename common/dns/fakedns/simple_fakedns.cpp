// simpleFakeDns, the one FakeDns: allocation, lookup and the cache file.
//
// Restoring keeps every valid line of the cache file: a malformed line, an address outside the
// range or a name longer than a DNS name is skipped with a warning naming its line, and the next
// save writes back all that was kept. So one damaged line never costs the lines after it, and
// no file can make the table larger than the range.
//
// Lock: `mutex_` guards `ip2domain_` and `cursor_` and is held for whole restores and saves, so a
// save at shutdown sees one consistent table while flows go on. `minCursor_` and `maxCursor_`
// are fixed at construction and read without it. Lock order: `mutex_` before the logger's.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "common/dns/fakedns/cache_file.h"
#include "common/dns/fakedns/fakedns.h"
#include "common/dns/fakedns/reply.h"
#include "common/dns/query.h"
#include "common/log/log.h"

namespace corvane::dns::fakedns {

std::shared_ptr<FakeDns> fakeDns;

namespace {

constexpr std::size_t kMaxCacheLine = 65536;  // a line and its line feed must fit
// A damaged file may hold millions of bad lines: each of the first few gets a warning of its
// own, the rest are counted in one line at the end.
constexpr std::size_t kMaxLineWarnings = 10;

std::string errno_text(std::string_view op, const std::string& path, int err) {
  return fmt::format("{} {}: {}", op, path, std::strerror(err));
}

// Dotted for IPv4 and IPv4-mapped addresses, the usual IPv6 text otherwise.
std::string ip_text(const boost::asio::ip::address& ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6()).to_string();
  }
  return ip.to_string();
}

std::string ip_text(std::uint32_t ip) { return boost::asio::ip::address_v4(ip).to_string(); }

std::string_view refusal_text(QueryRefusal r) {
  switch (r) {
    case QueryRefusal::Unpack: return "failed to unpack";
    case QueryRefusal::QuestionCount: return "multiple questions";
    case QueryRefusal::QueryType: return "not A/AAAA qtype";
    case QueryRefusal::QueryClass: return "not ClassINET";
    case QueryRefusal::Domain: return "invalid domain name";
    case QueryRefusal::None: break;
  }
  return "";
}

// Feeds the lines of an open file to `line` (line feed and a carriage return before it
// removed) with their numbers from 1. A line that does not fit in kMaxCacheLine bytes is cut
// there and passed with `too_long` set; the rest of it is skipped. Fails only on a read error.
template <class OnLine>
Result<void> read_lines(int fd, const std::string& path, OnLine&& line) {
  std::string pending;
  bool too_long = false;
  std::size_t number = 0;
  auto deliver = [&] {
    if (!too_long && !pending.empty() && pending.back() == '\r') pending.pop_back();
    line(++number, std::string_view(pending), too_long);
    pending.clear();
    too_long = false;
  };
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errno_text("read", path, errno));
    }
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      auto lf = chunk.find('\n');
      std::size_t take = lf == std::string_view::npos ? chunk.size() : lf;
      if (!too_long) {
        std::size_t room = kMaxCacheLine - 1 - pending.size();  // the line feed needs its byte
        if (take > room) too_long = true;
        pending.append(chunk.substr(0, std::min(take, room)));
      }
      if (lf == std::string_view::npos) break;
      chunk.remove_prefix(lf + 1);
      deliver();
    }
  }
  if (!pending.empty() || too_long) deliver();
  return Ok();
}

Result<void> write_all(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errno_text("write", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

class simpleFakeDns final : public FakeDns {
 public:
  simpleFakeDns(std::uint32_t min, std::uint32_t max, std::string cache_dir)
      : cursor_(min), minCursor_(min), maxCursor_(max), cacheDir_(std::move(cache_dir)) {
    ip2domain_.reserve(64);
  }

  Result<std::vector<std::byte>> GenerateFakeResponse(std::span<const std::byte> query) override {
    QueryCheck check = CheckQuery(query);
    if (check.refusal != QueryRefusal::None) {
      log::Debugf("cannot handle dns query: {}", refusal_text(check.refusal));
      return Fail("cannot handle DNS request");
    }
    std::string domain = check.question.name.Domain();
    std::uint32_t ip = allocate(domain);
    if (log::level() <= log::DEBUG) {
      log::Debugf("fake dns allocated ip {} for domain {}", ip_text(ip), domain);
    }
    return BuildFakeResponse(check, ip);
  }

  bool IsFakeIP(const boost::asio::ip::address& ip) const override {
    std::uint32_t v = AddressInteger(ip);
    return minCursor_ <= v && v <= maxCursor_;
  }

  std::string QueryDomain(const boost::asio::ip::address& ip) override {
    std::string domain;
    {
      std::lock_guard lock(mutex_);
      auto it = ip2domain_.find(AddressInteger(ip));
      if (it == ip2domain_.end()) return {};
      domain = it->second;
    }
    if (log::level() <= log::DEBUG) {
      log::Debugf("fake dns returns domain {} for ip {}", domain, ip_text(ip));
    }
    return domain;
  }

  Result<void> Start() override {
    if (cacheDir_.empty()) return Ok();
    const std::string path = cache_path();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return Ok();  // nothing saved yet
      return Fail(errno_text("stat", path, errno));
    }
    log::Infof("Restoring Fake DNS records from cache...");
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(errno_text("open", path, errno));
    std::lock_guard lock(mutex_);
    std::size_t skipped = 0;
    auto skip = [&](std::size_t number, std::string_view line, const std::string& why) {
      if (++skipped <= kMaxLineWarnings) {
        log::Warnf("Fake DNS cache line {} skipped: {}: {}", number, why, QuoteForLog(line));
      }
    };
    auto result = read_lines(fd, path, [&](std::size_t number, std::string_view line, bool too_long) {
      if (too_long) return skip(number, line, "invalid cache content: line too long");
      if (number == 1) {
        auto cursor = ParseCursorLine(line);
        if (!cursor) return skip(number, line, cursor.error().text());
        restore_cursor(*cursor);
        return;
      }
      auto restored = RestoreMappingLine(line, minCursor_, maxCursor_, ip2domain_);
      if (!restored) skip(number, line, restored.error().text());
    });
    ::close(fd);
    if (skipped > kMaxLineWarnings) {
      log::Warnf("Fake DNS cache: {} more lines skipped ({} in all)", skipped - kMaxLineWarnings, skipped);
    }
    return result;
  }

  Result<void> Stop() override {
    if (cacheDir_.empty()) return Ok();
    log::Infof("Saving Fake DNS records to cache...");
    const std::string path = cache_path();
    // The new content goes to a side file that then replaces the old one, so a save that fails
    // half-way (disk full, a second signal) never destroys the records saved before.
    const std::string side = path + ".tmp";
    std::lock_guard lock(mutex_);
    if (::unlink(side.c_str()) != 0 && errno != ENOENT) {
      return Fail(errno_text("remove", side, errno));
    }
    int fd = ::open(side.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return Fail(errno_text("open", side, errno));
    auto written = WriteCache(cursor_, ip2domain_, [&](std::string_view chunk) { return write_all(fd, side, chunk); });
    if (written && ::fsync(fd) != 0) written = Fail(errno_text("sync", side, errno));
    if (::close(fd) != 0 && written) written = Fail(errno_text("close", side, errno));
    if (written && ::rename(side.c_str(), path.c_str()) != 0) {
      written = Fail(errno_text("rename", side, errno));
    }
    if (!written) ::unlink(side.c_str());
    return written;
  }

 private:
  std::uint32_t allocate(std::string domain) {
    std::lock_guard lock(mutex_);
    std::uint32_t ip = cursor_;
    ip2domain_[ip] = std::move(domain);
    // Compared before the increment so that a range ending at 255.255.255.255 wraps too.
    cursor_ = cursor_ >= maxCursor_ ? minCursor_ : cursor_ + 1;
    return ip;
  }

  // A file left by a run with another range may hold a cursor outside this one; handing out
  // addresses from there would give answers that are not recognised as fake.
  void restore_cursor(std::uint32_t cursor) {
    if (cursor < minCursor_ || cursor > maxCursor_) {
      log::Warnf("Fake DNS cursor {} from cache is outside the range {} - {}, starting at {}", ip_text(cursor),
                 ip_text(minCursor_), ip_text(maxCursor_), ip_text(minCursor_));
      cursor = minCursor_;
    }
    cursor_ = cursor;
  }

  std::string cache_path() const {
    return (std::filesystem::path(cacheDir_) / "fakedns.cache").lexically_normal().string();
  }

  std::mutex mutex_;
  DomainTable ip2domain_;
  std::uint32_t cursor_;
  const std::uint32_t minCursor_;
  const std::uint32_t maxCursor_;
  const std::string cacheDir_;
};

std::optional<boost::asio::ip::address> parse_ip(std::string_view text) {
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return ip;
}

}  // namespace

std::uint32_t AddressInteger(const boost::asio::ip::address& ip) {
  if (ip.is_v4()) return ip.to_v4().to_uint();
  auto b = ip.to_v6().to_bytes();
  return (std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) | (std::uint32_t{b[14]} << 8) |
         std::uint32_t{b[15]};
}

Result<std::shared_ptr<FakeDns>> NewSimpleFakeDns(std::string_view min_ip, std::string_view max_ip,
                                                  std::string_view cache_dir) {
  auto min = parse_ip(min_ip);
  if (!min) return Fail(fmt::format("\"{}\" is not an IP address", min_ip), kBadMinimum);
  auto max = parse_ip(max_ip);
  if (!max) return Fail(fmt::format("\"{}\" is not an IP address", max_ip), kBadMaximum);
  std::uint32_t lo = AddressInteger(*min);
  std::uint32_t hi = AddressInteger(*max);
  if (lo > hi) {
    return Fail(fmt::format("minimum {} is above maximum {}", min_ip, max_ip), kInvertedRange);
  }
  return std::shared_ptr<FakeDns>(std::make_shared<simpleFakeDns>(lo, hi, std::string(cache_dir)));
}

}  // namespace corvane::dns::fakedns
