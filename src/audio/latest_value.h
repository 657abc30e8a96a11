// The latest of the values one thread publishes, for one other thread to read, without either
// waiting for the other: a triple buffer. The writer fills a slot of its own and swaps it with the
// middle one in one atomic exchange; the reader, when the middle slot holds a newer value, swaps
// its own slot with it the same way. Each slot belongs to one side at a time, so a value is never
// read while it is written, and the exchange's acquire and release order the copies. Made for a
// real-time thread that reports its state to a thread of normal priority: neither can hold the
// other up, which a lock or a sequence lock's retry would allow.
//
// Thread contract: Publish is called by one thread at a time, Latest by one thread at a time (calls
// from several threads ordered by a lock of theirs). Publish copies the value, and neither
// allocates, blocks nor makes a system call as long as copying T does none.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <type_traits>

namespace playout {

template <typename T>
class LatestValue {
 public:
  explicit LatestValue(const T& initial) : slots_{initial, initial, initial} {}
  LatestValue(const LatestValue&) = delete;
  LatestValue& operator=(const LatestValue&) = delete;

  // The writer's side: `value` becomes the latest.
  void Publish(const T& value) {
    slots_[back_] = value;
    back_ = middle_.exchange(back_ | kFresh, std::memory_order_acq_rel) & kSlot;
  }

  // The reader's side: the value published last, or the initial one before any; valid until the
  // reader's next call.
  const T& Latest() {
    if ((middle_.load(std::memory_order_relaxed) & kFresh) != 0) {
      front_ = middle_.exchange(front_, std::memory_order_acq_rel) & kSlot;
    }
    return slots_[front_];
  }

 private:
  static_assert(std::is_nothrow_copy_assignable_v<T>, "Publish copies in place");
  static constexpr uint8_t kSlot = 3;   // the bits of a slot's index
  static constexpr uint8_t kFresh = 4;  // the middle slot holds a value the reader has not taken
  std::array<T, 3> slots_;
  uint8_t back_ = 0;                // the writer's slot
  std::atomic<uint8_t> middle_{1};  // the slot between them, and kFresh
  uint8_t front_ = 2;               // the reader's slot
};

}  // namespace playout
