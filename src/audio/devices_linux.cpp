// The table of output devices by number:
//   0       the no-sound device, a clock (nothing is heard)
//   1, -1   ALSA's "default" device: the system's default output, a sound server where one runs
//   2, ...  the further playback devices of ALSA's device hints, in ALSA's own order (that of
//           `aplay -L`), leaving out "default" itself, "null" (it keeps no time), "jack" (opening
//           it makes libjack write to standard error), input-only devices and repeated names
// Any other number fails with PLAYOUT_ERROR_NO_DEVICE. Numbers from 2 are looked up anew each
// time a device is opened, so they follow the system's configuration.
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
  if (device == 1 || device == -1) return OpenAlsaOutput(kDefaultDevice, rate, out);
  if (device < 2) return PLAYOUT_ERROR_NO_DEVICE;
  const std::vector<std::string> names = FurtherDevices();
  const size_t index = static_cast<size_t>(device) - 2;
  if (index >= names.size()) return PLAYOUT_ERROR_NO_DEVICE;
  return OpenAlsaOutput(names[index], rate, out);
}

}  // namespace playout
