// LossyLink: one direction of a link that loses and reorders packets with a seeded generator,
// for tests that drive the stack's loss recovery against a real peer. The same seed gives the
// same losses and reorderings for the same packet sequence, so a failing run can be replayed:
// tests pick a fixed seed, take CORVANE_LOSS_SEED instead when it is set, and print the seed
// with every failure.
//
// Reordering holds one packet back until the next one has passed (or until flush), so a held
// packet is overtaken by exactly one other. Never blocks; copies only the held packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

namespace corvane::stack::testing {

// The seed for this run: CORVANE_LOSS_SEED when set to a number, else `fixed`.
inline std::uint64_t loss_seed(std::uint64_t fixed) {
  const char* v = std::getenv("CORVANE_LOSS_SEED");
  if (v == nullptr || *v == '\0') return fixed;
  char* end = nullptr;
  const unsigned long long s = std::strtoull(v, &end, 10);
  return end != nullptr && *end == '\0' ? s : fixed;
}

class LossyLink {
 public:
  LossyLink() = default;
  LossyLink(double drop, double reorder, std::uint64_t seed) : drop_(drop), reorder_(reorder), rng_(seed) {}

  bool active() const { return drop_ > 0 || reorder_ > 0; }
  std::uint64_t dropped() const { return dropped_; }
  std::uint64_t reordered() const { return reordered_; }

  // Calls emit(data, len) for the packets that pass now, in order.
  template <class Emit>
  void pass(const unsigned char* p, std::size_t n, Emit&& emit) {
    std::uniform_real_distribution<double> u(0, 1);
    if (drop_ > 0 && u(rng_) < drop_) {
      ++dropped_;
      return;
    }
    if (!holding_ && reorder_ > 0 && u(rng_) < reorder_) {
      held_.assign(p, p + n);
      holding_ = true;
      ++reordered_;
      return;
    }
    emit(p, n);
    flush(emit);
  }

  // Lets a held packet go (at the end of a burst, so nothing waits for traffic that never comes).
  template <class Emit>
  void flush(Emit&& emit) {
    if (holding_) {
      holding_ = false;
      emit(held_.data(), held_.size());
    }
  }

 private:
  double drop_ = 0;
  double reorder_ = 0;
  std::mt19937_64 rng_{1};
  std::vector<unsigned char> held_;
  bool holding_ = false;
  std::uint64_t dropped_ = 0;
  std::uint64_t reordered_ = 0;
};

}  // namespace corvane::stack::testing
