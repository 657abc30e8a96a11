// What every part of the sound rig shares: its clock, the null sink's format, and a span of
// frames in a recording.
#pragma once

#include <chrono>
#include <cstdint>

namespace soundkit {

using Clock = std::chrono::steady_clock;

constexpr int kSinkRate = 44100;
constexpr int kSinkChannels = 2;

// A passage of sound in a recording: frames [begin, end).
struct Passage {
  int64_t begin;
  int64_t end;
};

}  // namespace soundkit
