// The fake-DNS cache file as start-up reads it, on arbitrary bytes.
//
// Input: [range selector][file bytes]. The selector picks the configured address range (the
// usual 198.18.0.0/15, a tiny one, ranges at both ends of the address space, or one taken from
// the next eight bytes), then the rest is the whole "fakedns.cache" file.
//
// Checked, line by line: the decimal reader agrees with std::from_chars, a restored mapping is
// inside the range and no longer than a DNS name, and a refused line leaves the table as it was.
// Checked on the whole file: Start then Stop writes exactly what the line rules keep (the cursor
// back at the start of the range when the file's is outside it), every saved entry is inside the
// range and answers QueryDomain, and restoring the saved file and saving again changes nothing.
#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <boost/asio/ip/address_v4.hpp>

#include "common/dns/fakedns/cache_file.h"
#include "common/dns/fakedns/fakedns.h"
#include "common/log/log.h"

namespace fd = corvane::dns::fakedns;

namespace {

// A line and its line feed must fit in this many bytes; longer lines are skipped whole.
constexpr std::size_t kMaxCacheLine = 65536;

std::string dir;

std::string File() { return dir + "/fakedns.cache"; }

void Check(bool ok) {
  if (!ok) std::abort();
}

std::string ReadFile() {
  std::ifstream in(File(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(std::string_view text) {
  std::ofstream out(File(), std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::string Ip(std::uint32_t v) { return boost::asio::ip::address_v4(v).to_string(); }

// What ParseDecimal must answer, worked out digit by digit in a wider type: an optional '+' or
// '-', then at least one digit and nothing else; out of range past the 64-bit bounds.
void CheckDecimal(std::string_view text) {
  auto got = fd::ParseDecimal(text);
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) {
    Check(!got && got.error().text().ends_with(": invalid syntax"));
    return;
  }
  using u128 = unsigned __int128;
  const u128 limit = negative ? (u128{1} << 63) : (u128{1} << 63) - 1;
  u128 v = 0;
  bool over = false;
  for (char c : s) {
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > limit) {
      over = true;
      break;
    }
  }
  if (over) {
    Check(!got && got.error().text().ends_with(": value out of range"));
    return;
  }
  const std::int64_t want =
      negative ? static_cast<std::int64_t>(-static_cast<__int128>(v)) : static_cast<std::int64_t>(v);
  Check(got && *got == want);
}

void CheckQuote(std::string_view text) {
  std::string q = fd::QuoteForLog(text);
  Check(q.size() <= fd::kQuoteLimit + 5 && q.size() >= 2 && q.front() == '"');
  for (unsigned char c : q) Check(c >= 0x20 && c < 0x7F);
}

// One mapping line through the start-up rule, against a table that already holds entries.
void CheckRestore(std::string_view line, std::uint32_t min, std::uint32_t max, fd::DomainTable& table) {
  const fd::DomainTable before = table;
  auto r = fd::RestoreMappingLine(line, min, max, table);
  if (!r) {
    Check(table == before);
    return;
  }
  auto comma = line.find(',');
  Check(comma != std::string_view::npos);
  auto n = fd::ParseDecimal(line.substr(0, comma));
  Check(n && *n >= min && *n <= max);
  std::string_view domain = line.substr(comma + 1);
  Check(domain.size() <= fd::kMaxDomainLength);
  auto it = table.find(static_cast<std::uint32_t>(*n));
  Check(it != table.end() && it->second == domain);
  Check(table.size() == before.size() + (before.contains(it->first) ? 0 : 1));
}

struct Range {
  std::uint32_t min, max;
};

Range PickRange(const std::uint8_t*& data, std::size_t& size) {
  std::uint8_t sel = data[0];
  ++data;
  --size;
  switch (sel % 5) {
    case 0: return {0xC6120000u, 0xC613FFFFu};  // 198.18.0.0/15
    case 1: return {0x0A000000u, 0x0A000003u};  // four addresses
    case 2: return {0u, 15u};
    case 3: return {0xFFFFFFF0u, 0xFFFFFFFFu};
    default: {
      if (size < 8) return {0xC6120000u, 0xC613FFFFu};
      auto be = [&](int at) {
        return (std::uint32_t{data[at]} << 24) | (std::uint32_t{data[at + 1]} << 16) |
               (std::uint32_t{data[at + 2]} << 8) | std::uint32_t{data[at + 3]};
      };
      std::uint32_t a = be(0), b = be(4);
      data += 8;
      size -= 8;
      return a <= b ? Range{a, b} : Range{b, a};
    }
  }
}

// Start then Stop of a fresh fake DNS over the file on disk; the file afterwards.
std::string RestoreAndSave(const Range& r, std::shared_ptr<fd::FakeDns>* keep = nullptr) {
  auto f = fd::NewSimpleFakeDns(Ip(r.min), Ip(r.max), dir);
  Check(static_cast<bool>(f));
  Check(static_cast<bool>((*f)->Start()));
  Check(static_cast<bool>((*f)->Stop()));
  if (keep) *keep = *f;
  return ReadFile();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  corvane::log::SetLevel(corvane::log::NONE);
  // In memory where there is such a file system: every save syncs its file.
  const bool shm = std::filesystem::is_directory("/dev/shm");
  std::string tmpl = std::string(shm ? "/dev/shm" : "/tmp") + "/fakedns_cache_fuzzer.XXXXXX";
  Check(::mkdtemp(tmpl.data()) != nullptr);
  dir = tmpl;
  std::atexit([] { std::filesystem::remove_all(dir); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Range range = PickRange(data, size);
  std::string_view file(reinterpret_cast<const char*>(data), size);

  // The line rules, as start-up applies them: the expected outcome of the whole file.
  std::uint32_t want_cursor = range.min;
  fd::DomainTable want;
  std::size_t number = 0;
  for (std::string_view rest = file; !rest.empty();) {
    auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
    ++number;
    if (line.size() > kMaxCacheLine - 1) continue;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() <= 64) CheckDecimal(line.substr(0, line.find(',')));
    CheckQuote(line);
    if (number == 1) {
      auto c = fd::ParseCursorLine(line);
      if (c) want_cursor = *c >= range.min && *c <= range.max ? *c : range.min;
      continue;
    }
    CheckRestore(line, range.min, range.max, want);
  }
  Check(want.size() <= std::uint64_t{range.max} - range.min + 1);

  WriteFile(file);
  std::shared_ptr<fd::FakeDns> f;
  const std::string saved = RestoreAndSave(range, &f);
  Check(saved == fd::FormatCache(want_cursor, want));

  // The saved file by itself: a cursor and mappings inside the range, each known to the table.
  std::size_t lines = 0;
  for (std::string_view rest = saved; !rest.empty(); ++lines) {
    auto lf = rest.find('\n');
    Check(lf != std::string_view::npos);
    std::string_view line = rest.substr(0, lf);
    rest.remove_prefix(lf + 1);
    std::string_view num = line.substr(0, line.find(','));
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
    Check(ec == std::errc() && end == num.data() + num.size() && v >= range.min && v <= range.max);
    if (lines == 0) continue;
    std::string_view domain = line.substr(num.size() + 1);
    Check(domain.size() <= fd::kMaxDomainLength);
    for (unsigned char c : domain) Check(c > 0x20 && c < 0x7F);
    Check(f->QueryDomain(boost::asio::ip::address_v4(static_cast<std::uint32_t>(v))) == domain);
  }
  Check(lines == want.size() + 1);

  // A file the daemon wrote restores to itself.
  Check(RestoreAndSave(range) == saved);
  return 0;
}
