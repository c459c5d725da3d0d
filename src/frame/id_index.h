// The index from variant ID to position in the run's variant list: a hash
// table over one buffer of IDs, so that a million IDs take a few tens of
// megabytes and a lookup is one hash and, mostly, one comparison.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class variant_id_index {
 public:
  variant_id_index() = default;
  // The entries (id, position) in turn; a repeated ID keeps its first position.
  variant_id_index(std::initializer_list<std::pair<std::string_view, uint32_t>> entries) {
    reserve(entries.size());
    for (const auto& kv : entries) emplace(kv.first, kv.second);
  }

  // Room for n IDs without growing.
  void reserve(size_t n) {
    starts_.reserve(n + 1);
    positions_.reserve(n);
    if (slots_for(n) > slots_.size()) rehash(slots_for(n));
  }

  // Adds id -> pos unless id is indexed already (then nothing changes);
  // true when added.
  bool emplace(std::string_view id, uint32_t pos) {
    const uint32_t h = hash_of(id);
    if (find_slot(id, h) != kNone) return false;
    add(id, h, pos);
    return true;
  }

  // Position of id, or nullptr when it is not indexed. The pointer is valid
  // until the index next changes.
  const uint32_t* find(std::string_view id) const {
    const size_t e = find_slot(id, hash_of(id));
    return e == kNone ? nullptr : &positions_[e];
  }
  // The same, trying first the entry added after entry `near` (from an
  // earlier call; start with kStart): a file that lists IDs in the order of
  // the variant list is then read without hashing. near becomes the entry
  // found.
  static constexpr size_t kStart = ~size_t{0};
  const uint32_t* find(std::string_view id, size_t& near) const {
    const size_t next = near + 1;
    size_t e;
    if (next < positions_.size() && key(next) == id)
      e = next;
    else if ((e = find_slot(id, hash_of(id))) == kNone)
      return nullptr;
    near = e;
    return &positions_[e];
  }
  bool contains(std::string_view id) const { return find(id) != nullptr; }

  // The position of id, added as 0 when it is not indexed.
  uint32_t& operator[](std::string_view id) {
    const uint32_t h = hash_of(id);
    size_t e = find_slot(id, h);
    if (e == kNone) e = add(id, h, 0);
    return positions_[e];
  }

  size_t size() const { return positions_.size(); }
  bool empty() const { return positions_.empty(); }

  // Empties the index and returns all its memory.
  void clear() { variant_id_index().swap(*this); }
  void swap(variant_id_index& o) noexcept {
    keys_.swap(o.keys_);
    starts_.swap(o.starts_);
    positions_.swap(o.positions_);
    slots_.swap(o.slots_);
  }

  // fn(id, position) for every entry, in the order they were added.
  template <class Fn>
  void for_each(Fn fn) const {
    for (size_t e = 0; e < positions_.size(); e++) fn(key(e), positions_[e]);
  }

  // Same IDs with the same positions (the order of addition aside).
  bool operator==(const variant_id_index& o) const {
    if (size() != o.size()) return false;
    for (size_t e = 0; e < positions_.size(); e++) {
      const uint32_t* p = o.find(key(e));
      if (p == nullptr || *p != positions_[e]) return false;
    }
    return true;
  }
  bool operator!=(const variant_id_index& o) const { return !(*this == o); }

 private:
  static constexpr size_t kNone = ~size_t{0};
  static constexpr uint64_t kEmpty = ~uint64_t{0};

  std::string keys_;               // every ID, back to back
  std::vector<uint64_t> starts_;   // entry e: ID at keys_[starts_[e], starts_[e + 1])
  std::vector<uint32_t> positions_;  // entry e: its position in the variant list
  // Open addressing, a power of 2 in size: hash of the ID in the high 32
  // bits, entry number in the low 32 (so that a slot is checked without
  // reading the entry); kEmpty = free.
  std::vector<uint64_t> slots_;

  static uint32_t hash_of(std::string_view id) {
    const size_t h = std::hash<std::string_view>()(id);
    return static_cast<uint32_t>(h ^ (h >> 32));
  }
  // Table size for n entries: a power of 2, at most half full.
  static size_t slots_for(size_t n) {
    size_t s = 16;
    while (s < 2 * n) s *= 2;
    return s;
  }
  std::string_view key(size_t e) const {
    return std::string_view(keys_).substr(starts_[e], starts_[e + 1] - starts_[e]);
  }
  size_t find_slot(std::string_view id, uint32_t h) const {
    if (slots_.empty()) return kNone;
    const size_t mask = slots_.size() - 1;
    for (size_t s = h & mask;; s = (s + 1) & mask) {
      const uint64_t v = slots_[s];
      if (v == kEmpty) return kNone;
      const size_t e = static_cast<uint32_t>(v);
      if (static_cast<uint32_t>(v >> 32) == h && key(e) == id) return e;
    }
  }
  size_t add(std::string_view id, uint32_t h, uint32_t pos) {
    if (slots_for(positions_.size() + 1) > slots_.size()) rehash(slots_for(positions_.size() + 1));
    if (starts_.empty()) starts_.push_back(0);
    const size_t e = positions_.size();
    keys_.append(id.data(), id.size());
    starts_.push_back(keys_.size());
    positions_.push_back(pos);
    place(slots_, (uint64_t{h} << 32) | e);
    return e;
  }
  static void place(std::vector<uint64_t>& slots, uint64_t v) {
    const size_t mask = slots.size() - 1;
    size_t s = static_cast<uint32_t>(v >> 32) & mask;
    while (slots[s] != kEmpty) s = (s + 1) & mask;
    slots[s] = v;
  }
  void rehash(size_t n_slots) {
    std::vector<uint64_t> bigger(n_slots, kEmpty);
    for (uint64_t v : slots_)
      if (v != kEmpty) place(bigger, v);
    slots_.swap(bigger);
  }
};
