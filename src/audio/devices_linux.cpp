// The table of output devices by number:
//   0       the no-sound device, a clock (nothing is heard)
//   1, -1   the sound server (PulseAudio, or PipeWire's Pulse server) through its native
//           protocol, whenever one answers; where none does, ALSA's "default" device
//   2       ALSA's "default" device, always through ALSA, also while a server runs (there it
//           usually reaches the same server through ALSA's pulse plugin)
//   3, ...  the further playback devices of ALSA's device hints, in ALSA's own order (that of
//           `aplay -L`), leaving out "default" itself, "null" (it keeps no time), "jack" (opening
//           it makes libjack write to standard error), input-only devices and repeated names
// Any other number fails with PLAYOUT_ERROR_NO_DEVICE. The choice for 1 is made each time the
// device is opened (also when the engine reopens a lost one), and numbers from 3 are looked up
// anew each time, so they follow the system's configuration.
#include <algorithm>
#include <string>
#include <vector>

#include "audio/output.h"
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

}  // namespace

int OpenOutput(int device, unsigned rate, std::unique_ptr<Output>* out) {
  if (device == 0) {
    *out = OpenNullOutput(rate, rate * kNullBufferMs / 1000);
    return PLAYOUT_OK;
  }
  if (device == 1 || device == -1) {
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
