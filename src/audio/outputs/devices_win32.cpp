// The device table of Windows (the numbers and what each opens are documented at BASS_Init in
// playout.h). The endpoints are looked up anew each time a device is opened, so they follow the
// system's configuration.
#include <string>
#include <vector>

#include "audio/outputs/devices.h"
#include "audio/outputs/outputs_win32.h"
#include "audio/playout.h"

namespace playout {

namespace {

constexpr int64_t kNullBufferMs = 20;

}  // namespace

int OpenOutput(int device, unsigned rate, std::unique_ptr<Output>* out) {
  if (device == 0) {
    *out = OpenNullOutput(rate, rate * kNullBufferMs / 1000);
    return PLAYOUT_OK;
  }
  if (device < 2 && device != 1 && device != -1) return PLAYOUT_ERROR_NO_DEVICE;
  std::wstring default_id;
  std::vector<std::wstring> others;
  if (const int error = ListRenderEndpoints(&default_id, &others)) {
    return device < 2 ? error : PLAYOUT_ERROR_NO_DEVICE;
  }
  if (device < 2) {
    if (default_id.empty()) return PLAYOUT_ERROR_DEVICE_OPEN;
    return OpenWasapiOutput(default_id, rate, out);
  }
  const size_t index = static_cast<size_t>(device) - 2;
  if (index >= others.size()) return PLAYOUT_ERROR_NO_DEVICE;
  return OpenWasapiOutput(others[index], rate, out);
}

}  // namespace playout
