// The exact table, the label trie and the group that combines them with the linear list.
#include "engine/common/strmatcher/strmatcher.h"

namespace ondrix::common::strmatcher {

void FullMatcherGroup::Add(std::string_view pattern, uint32_t id) { table_.Put(0, pattern, id); }

uint32_t FullMatcherGroup::Match(std::string_view text) const { return table_.Find(0, text); }

DomainMatcherGroup::DomainMatcherGroup() : nodes_(1) {}

size_t DomainMatcherGroup::MemoryBytes() const { return nodes_.capacity() * sizeof(Node) + children_.MemoryBytes(); }

namespace {

// Takes the last label off `rest` (the text after its last dot, or all of it).
std::string_view PopLastLabel(std::string_view& rest, bool& more) {
  const size_t dot = rest.rfind('.');
  if (dot == std::string_view::npos) {
    more = false;
    return rest;
  }
  std::string_view label = rest.substr(dot + 1);
  rest = rest.substr(0, dot);
  more = true;
  return label;
}

}  // namespace

void DomainMatcherGroup::Add(std::string_view pattern, uint32_t id) {
  uint32_t node = 0;
  std::string_view rest = pattern;
  bool more = true;
  while (more) {
    // A shorter pattern already covers everything below this node.
    if (nodes_[node].value != 0) return;
    const std::string_view label = PopLastLabel(rest, more);
    uint32_t child = nodes_[node].has_children ? children_.Find(node, label) : 0;
    if (child == 0) {
      child = static_cast<uint32_t>(nodes_.size());
      nodes_.push_back(Node{});
      children_.Put(node, label, child);
      nodes_[node].has_children = true;
    }
    node = child;
  }
  // Longer patterns below stay in the table but can no longer be reached.
  nodes_[node].value = id;
  nodes_[node].has_children = false;
}

uint32_t DomainMatcherGroup::Match(std::string_view text) const {
  if (text.empty() || !nodes_[0].has_children) return 0;
  uint32_t node = 0;
  std::string_view rest = text;
  bool more = true;
  while (more && nodes_[node].has_children) {
    const std::string_view label = PopLastLabel(rest, more);
    const uint32_t child = children_.Find(node, label);
    if (child == 0) break;
    node = child;
  }
  return nodes_[node].value;
}

uint32_t MatcherGroup::Add(std::unique_ptr<Matcher> m) {
  const uint32_t id = ++count_;
  switch (m->MatcherType()) {
    case Type::Full: full_.Add(m->Pattern(), id); break;
    case Type::Domain: domain_.Add(m->Pattern(), id); break;
    default:
      others_.push_back(Entry{std::move(m), id});
      built_ = false;
      break;
  }
  return id;
}

void MatcherGroup::Build() {
  substr_ = SubstrAutomaton();
  regex_.clear();
  for (size_t i = 0; i < others_.size(); ++i) {
    if (others_[i].m->MatcherType() == Type::Substr) {
      substr_.Add(others_[i].m->Pattern(), others_[i].id);
    } else {
      regex_.push_back(i);
    }
  }
  substr_.Build();
  built_ = true;
}

uint32_t MatcherGroup::Match(std::string_view text) const {
  if (uint32_t id = full_.Match(text)) return id;
  if (uint32_t id = domain_.Match(text)) return id;
  if (!built_) {
    for (const Entry& e : others_) {
      if (e.m->Match(text)) return e.id;
    }
    return 0;
  }
  // Ids grow in order of addition: the first match of the ordered scan is the smallest id.
  uint32_t best = substr_.Match(text);
  for (size_t i : regex_) {
    const Entry& e = others_[i];
    if (best != 0 && e.id > best) break;
    if (e.m->Match(text)) return e.id;
  }
  return best;
}

size_t MatcherGroup::MemoryBytes() const {
  size_t n = full_.MemoryBytes() + domain_.MemoryBytes() + others_.capacity() * sizeof(Entry) + substr_.MemoryBytes() +
             regex_.capacity() * sizeof(size_t);
  for (const Entry& e : others_) n += sizeof(*e.m) + e.m->Pattern().capacity();
  return n;
}

}  // namespace ondrix::common::strmatcher
