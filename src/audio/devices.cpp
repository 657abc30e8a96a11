// The table of output devices by number.
#include "audio/output.h"
#include "audio/playout.h"

namespace playout {

namespace {
constexpr int64_t kNullBufferMs = 20;
}

int OpenOutput(int device, unsigned rate, std::unique_ptr<Output>* out) {
  if (device == 0) {
    *out = OpenNullOutput(rate, rate * kNullBufferMs / 1000);
    return PLAYOUT_OK;
  }
  return PLAYOUT_ERROR_NO_DEVICE;
}

}  // namespace playout
