// A ring of interleaved 16-bit frames between one writer and one reader that never wait for each
// other: the writer appends, the reader takes from the front, and neither takes a lock, makes a
// system call or allocates (the storage is allocated once, by the constructor). Made for a
// real-time audio thread that reads what a thread of normal priority writes: a lock shared
// between them would let the writer, preempted while holding it, stall the reader's cycle.
//
// Each side owns one position, a count of frames since the start that only grows, and publishes
// it with a release store; the other side reads it with an acquire load, which makes the frames
// copied before the store visible. Positions of 64 bits never wrap; the place in the storage is a
// position modulo the capacity. Ours rather than spa_ringbuffer (PipeWire's, which its own
// clients use): that one counts bytes with 32-bit indexes and leaves the copy in two parts and
// the dropping of written frames to the caller, and its atomics are compiler builtins in a C
// header; std::atomic keeps the class plain C++, testable and checked by the thread sanitizer
// without libspa.
//
// Thread contract:
// - The writer's side (Space, Write, Discard, Unread) is called by one thread at a time; calls
//   from several threads must be ordered by a lock of theirs (an engine's lock, say).
// - The reader's side (Read) is called by one thread at a time; it is safe on a real-time thread.
// - read_position and write_position may be read from anywhere.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

namespace playout {

class FrameRing {
 public:
  FrameRing(int64_t capacity, unsigned channels)
      : capacity_(capacity),
        channels_(channels),
        samples_(static_cast<size_t>(capacity) * channels) {}
  FrameRing(const FrameRing&) = delete;
  FrameRing& operator=(const FrameRing&) = delete;

  int64_t capacity() const { return capacity_; }

  // --- The writer's side ---

  // Frames that Write can take now. A Discard frees its frames only once the reader has passed
  // them: the reader may be copying them.
  int64_t Space() const {
    return capacity_ -
           (write_.load(std::memory_order_relaxed) - read_.load(std::memory_order_acquire));
  }

  // Appends up to `frames` frames, as many as there is space for; returns how many.
  int64_t Write(const int16_t* data, int64_t frames) {
    const int64_t position = write_.load(std::memory_order_relaxed);
    frames = std::clamp<int64_t>(frames, 0, Space());
    CopySpans(position, frames, [&](int16_t* stored, int64_t done, int64_t n) {
      std::memcpy(stored, data + done * channels_, Bytes(n));
    });
    write_.store(position + frames, std::memory_order_release);
    return frames;
  }

  // Everything written so far is skipped by the reader: it takes only what is written after.
  void Discard() {
    discard_.store(write_.load(std::memory_order_relaxed), std::memory_order_release);
  }

  // Frames written and not yet read, counted with the reader at `read_position` (one it has
  // published, possibly an earlier one than now); discarded frames count as read.
  int64_t Unread(int64_t read_position) const {
    const int64_t skipped = discard_.load(std::memory_order_relaxed);
    return write_.load(std::memory_order_relaxed) - std::max(read_position, skipped);
  }

  // --- The reader's side ---

  // Takes up to `frames` frames from the front into `out`, after skipping discarded ones;
  // returns how many. Frames of `out` past them are left as they were.
  int64_t Read(int16_t* out, int64_t frames) {
    const int64_t position =
        std::max(read_.load(std::memory_order_relaxed), discard_.load(std::memory_order_acquire));
    const int64_t written = write_.load(std::memory_order_acquire);
    frames = std::clamp<int64_t>(frames, 0, written - position);
    CopySpans(position, frames, [&](int16_t* stored, int64_t done, int64_t n) {
      std::memcpy(out + done * channels_, stored, Bytes(n));
    });
    read_.store(position + frames, std::memory_order_release);
    return frames;
  }

  // --- Either side ---

  // Frames read or skipped since the start.
  int64_t read_position() const { return read_.load(std::memory_order_acquire); }
  // Frames written since the start.
  int64_t write_position() const { return write_.load(std::memory_order_acquire); }

 private:
  static_assert(std::atomic<int64_t>::is_always_lock_free, "a lock would defeat the ring");

  size_t Bytes(int64_t frames) const {
    return static_cast<size_t>(frames) * channels_ * sizeof(int16_t);
  }

  // The ring's arithmetic, for both sides: the `frames` frames from `position` lie in at most two
  // spans of the storage, the second from its start. Calls copy(stored, done, n) for each, `done`
  // being the frames before the span.
  template <typename Copy>
  void CopySpans(int64_t position, int64_t frames, Copy copy) {
    for (int64_t done = 0; done < frames;) {
      const int64_t at = (position + done) % capacity_;
      const int64_t n = std::min(frames - done, capacity_ - at);
      copy(&samples_[static_cast<size_t>(at) * channels_], done, n);
      done += n;
    }
  }

  const int64_t capacity_;  // in frames
  const unsigned channels_;
  std::vector<int16_t> samples_;
  std::atomic<int64_t> write_{0};    // the writer's position
  std::atomic<int64_t> read_{0};     // the reader's position
  std::atomic<int64_t> discard_{0};  // the writer's position at its last Discard
};

}  // namespace playout
