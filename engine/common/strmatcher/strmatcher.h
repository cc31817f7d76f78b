// String matchers over domain names, shared by the router and the DNS client.
//
// A Matcher tests one text against one pattern. A MatcherGroup holds many and answers with the
// id of a matching pattern: exact patterns in a hash table, domain patterns in a label trie (cost
// proportional to the labels of the text, not to the number of patterns), and only substring and
// regular-expression patterns scanned in order. Built once, then read concurrently without
// locks: nothing here changes on Match. Matching is byte-exact (no case folding).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result/result.h"
#include "engine/common/strmatcher/label_table.h"
#include "engine/common/strmatcher/substr_automaton.h"

namespace ondrix::common::strmatcher {

enum class Type : int { Full = 0, Substr = 1, Domain = 2, Regex = 3 };

class Matcher {
 public:
  virtual ~Matcher() = default;
  virtual bool Match(std::string_view text) const = 0;
  virtual Type MatcherType() const = 0;
  virtual const std::string& Pattern() const = 0;
};

// A regular expression (RE2 syntax, searched anywhere in the text) is compiled here, once; a
// pattern that does not compile is an error carrying the compiler's message. A type outside the
// four fails.
corvane::Result<std::unique_ptr<Matcher>> New(Type type, std::string pattern);

// Exact texts to ids; a later equal pattern replaces the earlier id.
class FullMatcherGroup {
 public:
  void Add(std::string_view pattern, uint32_t id);
  uint32_t Match(std::string_view text) const;  // 0 when absent
  size_t MemoryBytes() const { return table_.MemoryBytes(); }

 private:
  LabelTable table_;
};

// A trie over the labels of domain patterns, walked from the last label. A pattern already
// covered by a shorter one on its path is not stored; a shorter pattern added later drops the
// longer ones below it.
class DomainMatcherGroup {
 public:
  DomainMatcherGroup();
  void Add(std::string_view pattern, uint32_t id);
  uint32_t Match(std::string_view text) const;  // 0 when no pattern covers the text
  size_t MemoryBytes() const;

 private:
  struct Node {
    uint32_t value = 0;         // pattern id ending here, 0 = none
    bool has_children = false;  // false also after a pattern here dropped its subtree
  };
  std::vector<Node> nodes_;  // nodes_[0] is the root
  LabelTable children_;      // (parent node, label) -> child node
};

class MatcherGroup {
 public:
  // The new pattern's id: 1 for the first, then one more for each.
  uint32_t Add(std::unique_ptr<Matcher> m);
  // Prepares the substring patterns added so far for a single-pass search. Optional: without it
  // Match scans them in order, with the same answers. Not concurrent with Match.
  void Build();
  // The exact table's id, else the trie's, else the first other matcher that matches (in order
  // of addition), else 0.
  uint32_t Match(std::string_view text) const;
  uint32_t Size() const { return count_; }
  size_t MemoryBytes() const;

 private:
  struct Entry {
    std::unique_ptr<Matcher> m;
    uint32_t id;
  };
  uint32_t count_ = 0;
  FullMatcherGroup full_;
  DomainMatcherGroup domain_;
  std::vector<Entry> others_;  // substring and regex matchers, in order of addition
  SubstrAutomaton substr_;     // the substring ones of others_, once built
  std::vector<size_t> regex_;  // indices into others_ of the regex matchers
  bool built_ = false;
};

}  // namespace ondrix::common::strmatcher
