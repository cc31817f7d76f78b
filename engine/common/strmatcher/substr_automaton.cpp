/*
 * Builds a byte trie from the patterns and links it so that one pass over a text finds the
 * smallest id. Add grows the trie, Build computes the failure links and folds ids along them, and
 * Match then reads one `best` per text byte. Node 0 is the root and never a child, so 0 doubles as
 * "no child"; id 0 likewise means "no pattern". Add calls must all come before Build, and Build
 * before Match.
 */
#include "engine/common/strmatcher/substr_automaton.h"

#include <algorithm>
#include <deque>

namespace ondrix::common::strmatcher {
namespace {

uint32_t MinId(uint32_t a, uint32_t b) {
  if (a == 0) return b;
  if (b == 0) return a;
  return std::min(a, b);
}

}  // namespace

uint32_t SubstrAutomaton::Child(uint32_t node, uint8_t c) const {
  const auto& next = nodes_[node].next;
  auto it = std::lower_bound(next.begin(), next.end(), c,
                             [](const std::pair<uint8_t, uint32_t>& e, uint8_t b) { return e.first < b; });
  return it != next.end() && it->first == c ? it->second : 0;
}

void SubstrAutomaton::Add(std::string_view pattern, uint32_t id) {
  uint32_t node = 0;
  for (unsigned char c : pattern) {
    uint32_t child = Child(node, c);
    if (child == 0) {
      child = static_cast<uint32_t>(nodes_.size());
      nodes_.push_back(Node{});
      // Taken only after push_back, which may move the nodes and leave an earlier reference
      // dangling.
      auto& next = nodes_[node].next;
      next.insert(std::lower_bound(next.begin(), next.end(), std::make_pair(c, uint32_t{0})), {c, child});
    }
    node = child;
  }
  nodes_[node].best = MinId(nodes_[node].best, id);
}

void SubstrAutomaton::Build() {
  // Breadth first, so every failure target is final before its dependants.
  std::deque<uint32_t> queue;
  for (const auto& [c, child] : nodes_[0].next) {
    nodes_[child].fail = 0;
    queue.push_back(child);
  }
  // An empty pattern occurs in every text.
  const uint32_t root_best = nodes_[0].best;
  while (!queue.empty()) {
    const uint32_t u = queue.front();
    queue.pop_front();
    // With "abc" as id 5 and "bc" as id 3, node "abc" fails to "bc" and its best drops from 5 to
    // 3, so Match sees the shorter pattern without walking the links.
    nodes_[u].best = MinId(MinId(nodes_[u].best, nodes_[nodes_[u].fail].best), root_best);
    for (const auto& [c, v] : nodes_[u].next) {
      uint32_t f = nodes_[u].fail;
      uint32_t target = Child(f, c);
      while (target == 0 && f != 0) {
        f = nodes_[f].fail;
        target = Child(f, c);
      }
      nodes_[v].fail = target == v ? 0 : target;
      queue.push_back(v);
    }
  }
}

uint32_t SubstrAutomaton::Match(std::string_view text) const {
  uint32_t best = nodes_[0].best;
  uint32_t state = 0;
  for (unsigned char c : text) {
    uint32_t next = Child(state, c);
    // Falls back to ever shorter suffixes until one continues with `c`; the root has no shorter
    // one, hence the stop at state 0.
    while (next == 0 && state != 0) {
      state = nodes_[state].fail;
      next = Child(state, c);
    }
    state = next;
    best = MinId(best, nodes_[state].best);
  }
  return best;
}

size_t SubstrAutomaton::MemoryBytes() const {
  size_t n = nodes_.capacity() * sizeof(Node);
  for (const auto& node : nodes_) n += node.next.capacity() * sizeof(node.next[0]);
  return n;
}

}  // namespace ondrix::common::strmatcher
