// The table of output devices by number on Windows:
//   0       the no-sound device, a clock (nothing is heard)
//   1, -1   the default render endpoint (the default device for the console role), through WASAPI
//   2, ...  the other active render endpoints, in the order of their endpoint IDs; an ID stays
//           the same while the endpoint is installed, so a number keeps its device from run to
//           run as long as the set of endpoints and the default stay the same
// Any other number fails with PLAYOUT_ERROR_NO_DEVICE; device 1 with no endpoint at all fails with
// PLAYOUT_ERROR_DEVICE_OPEN, as on a machine without sound. The endpoints are looked up anew each
// time a device is opened, so they follow the system's configuration.
#include <string>
#include <vector>

#include "audio/output.h"
#include "audio/playout.h"
#include "audio/wasapi_output.h"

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
