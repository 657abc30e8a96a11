// The calling thread's last error code.
#pragma once

#include "audio/playout.h"

namespace playout {

void SetError(int code);

// Sets the code and returns the given failure value, so that a call can fail in one statement.
template <typename T>
T Fail(int code, T result) {
  SetError(code);
  return result;
}

}  // namespace playout
