// The device table of Linux (the numbers and what each opens are documented at BASS_Init in
// playout.h). The choice for 1 and -1 is made each time the device is opened (also when the engine
// reopens a lost one), and numbers from 3 are looked up anew each time, so they follow the
// system's configuration.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "audio/outputs/devices.h"
#include "audio/outputs/outputs_linux.h"
#include "audio/playout.h"

namespace playout {

namespace {

constexpr int64_t kNullBufferMs = 20;
constexpr const char* kDefaultDevice = "default";

std::vector<std::string> FurtherDevices() {
  std::vector<std::string> names;
  for (const AlsaDevice& d : ListAlsaDevices()) {
    if (!d.output || d.name == kDefaultDevice || d.name == "null" || d.name == "jack") continue;
    if (std::find(names.begin(), names.end(), d.name) != names.end()) continue;
    names.push_back(d.name);
  }
  return names;
}

// Whether devices 1 and -1 try PipeWire's own protocol before a Pulse server: PLAYOUT_PIPEWIRE=on
// or off, and without it kPipeWireByDefault (see BASS_Init in playout.h). On: PipeWire's Pulse
// server reports no sink latency, so the sound-server output there can only bound the end, up to
// two graph steps late, where the graph's own timing gives it to a fraction of a millisecond.
constexpr bool kPipeWireByDefault = true;

bool PipeWireWanted() {
  const char* setting = std::getenv("PLAYOUT_PIPEWIRE");
  if (setting == nullptr) return kPipeWireByDefault;
  return std::string(setting) == "on" || (kPipeWireByDefault && std::string(setting) != "off");
}

}  // namespace

int OpenOutput(int device, unsigned rate, std::unique_ptr<Output>* out) {
  if (device == 0) {
    *out = OpenNullOutput(rate, rate * kNullBufferMs / 1000);
    return PLAYOUT_OK;
  }
  if (device == 1 || device == -1) {
    if (PipeWireWanted() && OpenPipeWireOutput(rate, out) == PLAYOUT_OK) return PLAYOUT_OK;
    if (OpenPulseOutput(rate, out) == PLAYOUT_OK) return PLAYOUT_OK;
    return OpenAlsaOutput(kDefaultDevice, rate, out);
  }
  if (device == 2) return OpenAlsaOutput(kDefaultDevice, rate, out);
  if (device < 3) return PLAYOUT_ERROR_NO_DEVICE;
  const std::vector<std::string> names = FurtherDevices();
  const size_t index = static_cast<size_t>(device) - 3;
  if (index >= names.size()) return PLAYOUT_ERROR_NO_DEVICE;
  return OpenAlsaOutput(names[index], rate, out);
}

}  // namespace playout
