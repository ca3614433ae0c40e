#pragma once
// Copies gathered by one recorder for the record of rows (metrics/row_record.h), folded
// into it a few hundred at a time: the recorder fills and orders its batch on its own,
// and only the fold of an ordered batch touches the record that every recorder shares.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace client_robot::metrics {

class RowBatch {
 public:
  static constexpr size_t kCapacity = 256;

  struct Copy {
    size_t element = 0;
    int64_t alarm_seq = 0;
    int64_t id = 0;         // the key the server gave it; 0: none
    bool in_doubt = false;  // false: inserted
  };

  bool Full() const { return count_ == kCapacity; }
  bool Empty() const { return count_ == 0; }
  // Not full.
  void Add(const Copy& copy) { copies_[count_++] = copy; }
  // Orders the copies by element, the inserted before those in doubt, then by number, and
  // the keys of the inserted ones as ranges with `id_step` keep them.
  void Order(int64_t id_step);
  void Clear() { count_ = id_count_ = 0; }

  // After Order: the copies, their numbers in the same order, and the keys.
  std::span<const Copy> Copies() const { return std::span(copies_).first(count_); }
  std::span<const int64_t> Numbers() const { return std::span(numbers_).first(count_); }
  std::span<const int64_t> Ids() const { return std::span(ids_).first(id_count_); }

 private:
  std::array<Copy, kCapacity> copies_;
  std::array<int64_t, kCapacity> numbers_;
  std::array<int64_t, kCapacity> ids_;
  size_t count_ = 0;
  size_t id_count_ = 0;
};

}  // namespace client_robot::metrics
