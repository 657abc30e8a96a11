/*
 * Keeps one error code per thread and turns codes into text. SetError, which Fail in error.h also
 * goes through, overwrites the calling thread's code, and BASS_ErrorGetCode reads it back on that
 * same thread.
 */
#include "audio/error.h"

namespace playout {

namespace {
// A failure on one thread is invisible to the others, so no lock is needed.
thread_local int last_error = PLAYOUT_OK;
}

void SetError(int code) {
  last_error = code;
}

}  // namespace playout

// Reading does not reset the code: a second call returns the same value until SetError runs again
// on this thread.
extern "C" int BASS_ErrorGetCode(void) {
  return playout::last_error;
}

// Returns string literals, which the caller must not free or modify.
extern "C" const char* playout_strerror(int code) {
  switch (code) {
    case PLAYOUT_OK:
      return "no error";
    case PLAYOUT_ERROR_ALREADY_INIT:
      return "already initialised";
    case PLAYOUT_ERROR_NOT_INIT:
      return "not initialised";
    case PLAYOUT_ERROR_NO_DEVICE:
      return "no such device";
    case PLAYOUT_ERROR_DEVICE_OPEN:
      return "device cannot be opened";
    case PLAYOUT_ERROR_DEVICE_FORMAT:
      return "device refuses the output format";
    case PLAYOUT_ERROR_HANDLE:
      return "invalid handle";
    case PLAYOUT_ERROR_FILE_NOT_FOUND:
      return "file not found";
    case PLAYOUT_ERROR_FILE_ACCESS:
      return "file access denied";
    case PLAYOUT_ERROR_NOT_REGULAR:
      return "not a regular file";
    case PLAYOUT_ERROR_FILE_FORMAT:
      return "not a supported audio file";
    case PLAYOUT_ERROR_FILE_READ:
      return "file read error";
    case PLAYOUT_ERROR_POSITION:
      return "position beyond the end";
    case PLAYOUT_ERROR_ILLEGAL_PARAM:
      return "illegal parameter";
    case PLAYOUT_ERROR_SYNC_TYPE:
      return "unsupported sync type";
    case PLAYOUT_ERROR_NO_HANDLES:
      return "no stream handles left";
    case PLAYOUT_ERROR_MEMORY:
      return "out of memory";
    case PLAYOUT_ERROR_NOT_SUPPORTED:
      return "not supported";
    // Unlisted codes land here, so the result is never null.
    default:
      return "unknown error";
  }
}
