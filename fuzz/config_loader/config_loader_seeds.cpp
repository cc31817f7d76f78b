// Writes the seed corpus of config_loader_fuzzer from configuration documents: each document
// loaded as the daemon loads it, then its encoding as a configuration stream and each typed
// message it carries, behind the fuzzer's selector byte. Run:
//   build/fuzz/fuzz/config_loader/config_loader_seeds fuzz/config_loader/corpus config/*.json
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/log/log.h"
#include "engine/config_loader.h"

namespace {

void Write(const std::string& path, char selector, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.put(selector);
  out << bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR DOCUMENT...\n", argv[0]);
    return 2;
  }
  corvane::log::SetLevel(corvane::log::NONE);
  const std::string dir = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    auto config = ondrix::LoadConfig("json", argv[i], in);
    if (!config) {
      std::fprintf(stderr, "%s: %s\n", argv[i], config.error().text().c_str());
      return 1;
    }
    const std::string stem = std::filesystem::path(argv[i]).stem().string();
    const std::string bytes = config->SerializeAsString();
    Write(dir + "/" + stem + "_by_name", 0, bytes);       // "protobuf"
    Write(dir + "/" + stem + "_by_extension", 2, bytes);  // "config.pb"
    int n = 0;
    auto typed = [&](const ondrix::core::common::serial::TypedMessage& t) {
      Write(dir + "/" + stem + "_typed_" + std::to_string(n++), 1, t.SerializeAsString());
    };
    for (const auto& t : config->app()) typed(t);
    for (const auto& h : config->inbound()) {
      typed(h.receiver_settings());
      typed(h.proxy_settings());
    }
    for (const auto& h : config->outbound()) {
      if (h.has_sender_settings()) typed(h.sender_settings());
      typed(h.proxy_settings());
    }
  }
  return 0;
}
