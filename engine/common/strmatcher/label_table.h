// A compact hash table from (tag, text) to a non-zero 32-bit value, for large pattern lists.
//
// Texts are copied once into one arena and slots are 16 bytes with open addressing, so a
// hundred thousand domains cost a few megabytes instead of one heap node per entry. Insert only;
// Find never changes the table, so a built table is read concurrently without locks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ondrix::common::strmatcher {

class LabelTable {
 public:
  // The value stored for the key, 0 when absent.
  uint32_t Find(uint32_t tag, std::string_view text) const;
  // Stores or replaces the value (which must be non-zero).
  void Put(uint32_t tag, std::string_view text, uint32_t value);
  size_t Size() const { return size_; }
  size_t MemoryBytes() const { return slots_.capacity() * sizeof(Slot) + arena_.capacity(); }

 private:
  struct Slot {
    uint32_t tag;
    uint32_t offset;  // into arena_
    uint32_t length;
    uint32_t value;  // 0 = empty slot
  };
  static uint64_t Hash(uint32_t tag, std::string_view text);
  // The slot holding the key, or the empty slot where it belongs.
  size_t Probe(const std::vector<Slot>& slots, uint32_t tag, std::string_view text) const;
  void Grow();

  std::vector<Slot> slots_;
  std::string arena_;
  size_t size_ = 0;
};

}  // namespace ondrix::common::strmatcher
