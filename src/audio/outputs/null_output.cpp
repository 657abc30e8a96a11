// The no-sound device: frames are consumed by the monotonic clock, so streams take their real time
// and nothing is heard.
#include <chrono>

#include "audio/outputs/devices.h"

namespace playout {

namespace {

using Clock = std::chrono::steady_clock;

class NullOutput final : public Output {
 public:
  NullOutput(unsigned rate, int64_t buffer_frames) : rate_(rate), buffer_frames_(buffer_frames) {}

  int64_t Writable() override { return buffer_frames_ - Delay(); }

  bool Write(const int16_t*, int64_t frames) override {
    // After the clock has run past everything written (nothing was playing), restart it at now,
    // as a device restarts after an underrun.
    if (Delay() == 0) {
      start_ = Clock::now();
      written_ = 0;
    }
    written_ += frames;
    return true;
  }

  int64_t Delay() override {
    const int64_t played = PlayedNow();
    return played >= written_ ? 0 : written_ - played;
  }

  bool CanIdle() const override { return true; }

 private:
  int64_t PlayedNow() const {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start_);
    return static_cast<int64_t>(static_cast<__int128>(ns.count()) * rate_ / 1000000000);
  }

  const unsigned rate_;
  const int64_t buffer_frames_;
  Clock::time_point start_ = Clock::now();
  int64_t written_ = 0;
};

}  // namespace

std::unique_ptr<Output> OpenNullOutput(unsigned rate, int64_t buffer_frames) {
  return std::make_unique<NullOutput>(rate, buffer_frames);
}

}  // namespace playout
