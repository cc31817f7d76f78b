// Many substring patterns searched in one pass over the text (Aho-Corasick).
//
// Answers with the smallest id among the patterns that occur in the text, which is what a
// linear scan in order of addition would find first. Built once by Build; Match never changes
// the automaton, so it is read concurrently without locks.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace ondrix::common::strmatcher {

class SubstrAutomaton {
 public:
  void Add(std::string_view pattern, uint32_t id);
  void Build();
  // The smallest id of a pattern that occurs in `text`, 0 when none does.
  uint32_t Match(std::string_view text) const;
  size_t MemoryBytes() const;
  bool Empty() const { return nodes_.size() <= 1; }

 private:
  struct Node {
    std::vector<std::pair<uint8_t, uint32_t>> next;  // sorted by byte
    uint32_t fail = 0;
    uint32_t best = 0;  // smallest id ending here or at any suffix state; 0 = none
  };
  uint32_t Child(uint32_t node, uint8_t c) const;

  std::vector<Node> nodes_{Node{}};
};

}  // namespace ondrix::common::strmatcher
