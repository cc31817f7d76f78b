/*
 * Maps a tag and a text to a number through linear probing over a slot array whose size is a power
 * of two. Put grows the array before it probes, so Probe meets an empty slot to stop at, while
 * Find answers for the unallocated array itself. Slots hold offsets rather than pointers, so they
 * stay valid when the arena reallocates.
 */
#include "engine/common/strmatcher/label_table.h"

#include <cstring>

namespace ondrix::common::strmatcher {

uint64_t LabelTable::Hash(uint32_t tag, std::string_view text) {
  // FNV-1a over the tag and the bytes, then a final mix so that linear probing sees spread bits.
  uint64_t h = 1469598103934665603ull ^ (uint64_t{tag} * 0x9E3779B97F4A7C15ull);
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

size_t LabelTable::Probe(const std::vector<Slot>& slots, uint32_t tag, std::string_view text) const {
  // The mask replaces a modulo because sizes start at 16 and double; the array must not be empty
  // here.
  const size_t mask = slots.size() - 1;
  size_t i = Hash(tag, text) & mask;
  while (true) {
    const Slot& s = slots[i];
    if (s.value == 0) return i;
    if (s.tag == tag && s.length == text.size() &&
        (text.empty() || std::memcmp(arena_.data() + s.offset, text.data(), text.size()) == 0)) {
      return i;
    }
    i = (i + 1) & mask;
  }
}

uint32_t LabelTable::Find(uint32_t tag, std::string_view text) const {
  if (slots_.empty()) return 0;
  return slots_[Probe(slots_, tag, text)].value;
}

void LabelTable::Grow() {
  std::vector<Slot> bigger(slots_.empty() ? 16 : slots_.size() * 2, Slot{0, 0, 0, 0});
  for (const Slot& s : slots_) {
    if (s.value == 0) continue;
    std::string_view text(arena_.data() + s.offset, s.length);
    // Only slots move; offsets into the arena stay as they were.
    bigger[Probe(bigger, s.tag, text)] = s;
  }
  slots_ = std::move(bigger);
}

// With 16 slots, the thirteenth key grows the table first: 13 * 4 = 52 exceeds 48.
void LabelTable::Put(uint32_t tag, std::string_view text, uint32_t value) {
  // Keep the load under 3/4 so probe runs stay short.
  if ((size_ + 1) * 4 > slots_.size() * 3) Grow();
  Slot& s = slots_[Probe(slots_, tag, text)];
  if (s.value != 0) {
    s.value = value;
    return;
  }
  // The offset is read before the append, so it marks where this text will start.
  s = Slot{tag, static_cast<uint32_t>(arena_.size()), static_cast<uint32_t>(text.size()), value};
  arena_.append(text);
  ++size_;
}

}  // namespace ondrix::common::strmatcher
