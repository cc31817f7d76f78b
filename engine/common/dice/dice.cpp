// Process-wide generator behind a mutex: calls are rare (a few per flow).
#include "engine/common/dice/dice.h"

#include <chrono>
#include <mutex>
#include <random>

namespace ondrix::common::dice {

namespace {

struct Generator {
  std::mutex mu;
  std::mt19937_64 gen{static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count())};
};

Generator& Global() {
  static Generator g;
  return g;
}

}  // namespace

uint32_t Roll(uint32_t n) {
  if (n == 0) return 0;
  Generator& g = Global();
  std::lock_guard lock(g.mu);
  return std::uniform_int_distribution<uint32_t>(0, n - 1)(g.gen);
}

}  // namespace ondrix::common::dice
