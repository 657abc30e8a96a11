// The probe between the engine and its output device. The bench tool is linked with
// --wrap for playout::OpenOutput, so the engine's one call that opens its device lands here; the
// real device is opened as usual and handed back inside a ProbeOutput, which passes every call
// straight on and notes the time and the device's delay at every write. The engine's code is
// unchanged: this is how the tool reads the engine's own clock (the device's count of frames
// played) without a hook inside it.
#include "output_probe.h"

#include <memory>
#include <mutex>

#include "audio/outputs/devices.h"
#include "common.h"

#define REAL_OPEN_OUTPUT \
  __real__ZN7playout10OpenOutputEijPSt10unique_ptrINS_6OutputESt14default_deleteIS1_EE
#define WRAP_OPEN_OUTPUT \
  __wrap__ZN7playout10OpenOutputEijPSt10unique_ptrINS_6OutputESt14default_deleteIS1_EE

extern "C" int REAL_OPEN_OUTPUT(int device, unsigned rate, std::unique_ptr<playout::Output>* out);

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

 private:
  std::unique_ptr<playout::Output> inner_;
};

}  // namespace

void Reset() {
  std::lock_guard guard(events_lock);
  events.clear();
}

std::vector<WriteEvent> Events() {
  std::lock_guard guard(events_lock);
  return events;
}

}  // namespace bench::probe

extern "C" int WRAP_OPEN_OUTPUT(int device, unsigned rate, std::unique_ptr<playout::Output>* out) {
  const int error = REAL_OPEN_OUTPUT(device, rate, out);
  if (error == 0 && *out) *out = std::make_unique<bench::probe::ProbeOutput>(std::move(*out));
  return error;
}
