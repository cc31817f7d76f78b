// Writes the seed corpus of fakedns_cache_fuzzer: cache files the fake DNS saved itself after
// answering queries, each behind the fuzzer's range selector byte. Run:
//   build/fuzz/fuzz/fakedns_cache/fakedns_cache_seeds fuzz/fakedns_cache/corpus
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/dns/fakedns/fakedns.h"
#include "common/log/log.h"

namespace fd = corvane::dns::fakedns;

namespace {

// A plain recursive query for `name` of type A (1) or AAAA (28).
std::vector<std::byte> Query(const std::string& name, std::uint16_t type, std::uint16_t id) {
  std::vector<std::uint8_t> q = {
      static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<std::uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  q.push_back(0);
  q.insert(q.end(), {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 1});
  std::vector<std::byte> out(q.size());
  for (std::size_t i = 0; i < q.size(); ++i) out[i] = std::byte{q[i]};
  return out;
}

struct Seed {
  const char* file;
  std::uint8_t selector;  // the fuzzer's range: 0 is 198.18.0.0/15, 1 is 10.0.0.0-10.0.0.3
  const char* min;
  const char* max;
  std::vector<std::string> names;
  bool restart = false;  // saved, restored and used again before the final save
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    return 2;
  }
  corvane::log::SetLevel(corvane::log::NONE);
  char tmpl[] = "/tmp/fakedns_cache_seeds.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  const std::vector<Seed> seeds = {
      {"empty_table", 0, "198.18.0.0", "198.19.255.255", {}},
      {"three_names", 0, "198.18.0.0", "198.19.255.255", {"example.com", "www.example.org", "a.b.c.test"}},
      {"repeat_names", 0, "198.18.0.0", "198.19.255.255", {"x.test", "x.test", "y.test", "x.test"}},
      {"wrapped_cursor", 1, "10.0.0.0", "10.0.0.3", {"a.test", "b.test", "c.test", "d.test", "e.test", "f.test"}},
      {"restarted", 0, "198.18.0.0", "198.19.255.255", {"one.test", "two.test"}, true},
      {"long_name",
       0,
       "198.18.0.0",
       "198.19.255.255",
       {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd')}},
  };
  for (const auto& s : seeds) {
    std::filesystem::remove(dir + "/fakedns.cache");
    auto run = [&](std::size_t from, std::size_t to) {
      auto f = fd::NewSimpleFakeDns(s.min, s.max, dir);
      if (!f || !(*f)->Start()) std::exit(1);
      for (std::size_t i = from; i < to; ++i) {
        auto reply = (*f)->GenerateFakeResponse(Query(s.names[i], i % 2 ? 28 : 1, static_cast<std::uint16_t>(i)));
        if (!reply) std::exit(1);
      }
      if (!(*f)->Stop()) std::exit(1);
    };
    if (s.restart) {
      run(0, 1);
      run(1, s.names.size());
    } else {
      run(0, s.names.size());
    }
    std::ifstream in(dir + "/fakedns.cache", std::ios::binary);
    std::string text(std::istreambuf_iterator<char>(in), {});
    std::ofstream out(std::string(argv[1]) + "/" + s.file, std::ios::binary | std::ios::trunc);
    out.put(static_cast<char>(s.selector));
    out << text;
    if (std::string(s.file) == "three_names") {
      // The same file after a damage no save makes: a line longer than the reader takes, in the
      // middle, and a carriage return before each line feed as an editor may leave them.
      std::string damaged = text;
      damaged.insert(damaged.find('\n') + 1, "3323068420," + std::string(70000, 'x') + "\n");
      std::string crlf;
      for (char c : damaged) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
      std::ofstream d(std::string(argv[1]) + "/damaged_long_line", std::ios::binary | std::ios::trunc);
      d.put(static_cast<char>(s.selector));
      d << crlf;
    }
  }
  std::filesystem::remove_all(dir);
  return 0;
}
