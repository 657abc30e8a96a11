// The outputs of Windows: WASAPI, the Windows audio session interface, and the render endpoints
// it offers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "audio/output.h"

namespace playout {

// COM on the calling thread for the life of the object: the thread joins the multithreaded
// apartment if it is in none, and is left as it was (balanced) when the object goes.
class ComScope {
 public:
  ComScope();
  ~ComScope();
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

  // Whether COM can be used on this thread (in its own apartment, whichever that is).
  bool usable() const { return usable_; }
  // Whether the thread was in the multithreaded apartment already, and stays there after this
  // object: what is opened now may then be kept and used later from the mixer thread.
  bool lasting_mta() const { return lasting_mta_; }

 private:
  bool usable_ = false;
  bool lasting_mta_ = false;
  bool balance_ = false;
};

// The active render endpoints' IDs: the default one (empty when there is none) and all the others
// in the order of their IDs, which do not change while the endpoint stays installed.
// PLAYOUT_OK or an error code.
int ListRenderEndpoints(std::wstring* default_id, std::vector<std::wstring>* others);

// A render endpoint by ID in shared mode, for 16-bit stereo at `rate` (or 32-bit float where the
// endpoint wants it), with a buffer of about 40 ms. PLAYOUT_OK, PLAYOUT_ERROR_DEVICE_OPEN or
// PLAYOUT_ERROR_DEVICE_FORMAT.
int OpenWasapiOutput(const std::wstring& id, unsigned rate, std::unique_ptr<Output>* out);

}  // namespace playout
