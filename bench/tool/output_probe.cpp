// The probe between the engine and its output device. The tool starts the engine with the probe's
// opener, which opens the real device as the engine would (OpenOutput) and hands it back inside a
// ProbeOutput: that passes every call straight on and notes the time and the device's delay at
// every write. This is how the tool reads the engine's own clock (the device's count of frames
// played) without a hook inside the engine.
#include "output_probe.h"

#include <memory>
#include <mutex>

#include "audio/outputs/devices.h"
#include "audio/playout.h"
#include "common.h"

namespace bench::probe {

namespace {

std::mutex events_lock;  // guards events
std::vector<WriteEvent> events;

class ProbeOutput final : public playout::Output {
 public:
  explicit ProbeOutput(std::unique_ptr<playout::Output> inner) : inner_(std::move(inner)) {}

  int64_t Writable() override { return inner_->Writable(); }
  bool Write(const int16_t* data, int64_t frames) override {
    const int64_t t = NowNs();
    const int64_t delay = inner_->Delay();
    {
      std::lock_guard guard(events_lock);
      if (events.size() < 100000) events.push_back({t, delay, frames});
    }
    return inner_->Write(data, frames);
  }
  int64_t Delay() override { return inner_->Delay(); }
  bool CanIdle() const override { return inner_->CanIdle(); }
  void Commit() override { inner_->Commit(); }
  int64_t TrailingSilence() override { return inner_->TrailingSilence(); }
  void Idle(bool drop) override { inner_->Idle(drop); }
  void Wait(playout::Alarm& alarm, std::unique_lock<std::mutex>& lock,
            std::chrono::steady_clock::time_point deadline) override {
    inner_->Wait(alarm, lock, deadline);
  }

 private:
  std::unique_ptr<playout::Output> inner_;
};

}  // namespace

playout::OutputOpener Opener() {
  return [](int device, unsigned rate, std::unique_ptr<playout::Output>* out) {
    const int error = playout::OpenOutput(device, rate, out);
    if (error == PLAYOUT_OK && *out) *out = std::make_unique<ProbeOutput>(std::move(*out));
    return error;
  };
}

void Reset() {
  std::lock_guard guard(events_lock);
  events.clear();
}

std::vector<WriteEvent> Events() {
  std::lock_guard guard(events_lock);
  return events;
}

}  // namespace bench::probe
