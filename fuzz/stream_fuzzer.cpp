// Arbitrary file bytes as a stream through the engine's C interface on the no-sound device: create,
// length, positions, and playing the last few milliseconds to the end sync, which must come once.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "audio/playout.h"
#include "fuzz_input.h"

namespace {

struct EndLog {
  std::mutex lock;
  std::condition_variable changed;
  int calls = 0;
};

void OnEnd(HSYNC, DWORD, DWORD, void* user) {
  auto* log = static_cast<EndLog*>(user);
  std::lock_guard guard(log->lock);
  ++log->calls;
  log->changed.notify_all();
}

constexpr QWORD kNoBytes = ~QWORD{0};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!BASS_Init(0, 44100, 0, nullptr, nullptr)) fuzz::Fail("BASS_Init(0) failed");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::InputFile input;
  const char* path = input.Hold(data, size);

  const HSTREAM stream = BASS_StreamCreateFile(0, path, 0, 0, 0);
  if (stream == 0) {
    const int code = BASS_ErrorGetCode();
    if (code != PLAYOUT_ERROR_FILE_FORMAT && code != PLAYOUT_ERROR_FILE_READ &&
        code != PLAYOUT_ERROR_MEMORY) {
      fuzz::Fail("unexpected error code from BASS_StreamCreateFile");
    }
    return 0;
  }

  const QWORD length = BASS_ChannelGetLength(stream, 0);
  const QWORD second = BASS_ChannelSeconds2Bytes(stream, 1.0);  // rate * bytes per frame
  if (length == kNoBytes || second == kNoBytes || second == 0) fuzz::Fail("no length or rate");
  if (length > static_cast<QWORD>(INT64_MAX)) fuzz::Fail("length beyond a signed 64-bit count");
  if (BASS_ChannelSetPosition(stream, length + second, 0) ||
      BASS_ErrorGetCode() != PLAYOUT_ERROR_POSITION) {
    fuzz::Fail("a position beyond the end was accepted");
  }
  // The last 3 ms or so: enough to play through the mixer, short enough to keep runs fast.
  const QWORD tail = std::min(length, second * 3 / 1000);
  if (!BASS_ChannelSetPosition(stream, length - tail, 0) && length > second / 10) {
    // A file that cannot seek would play from its start: too long for a fuzz run.
    BASS_StreamFree(stream);
    return 0;
  }

  EndLog log;
  if (!BASS_ChannelSetSync(stream, PLAYOUT_SYNC_END, 0, OnEnd, &log)) fuzz::Fail("SetSync failed");
  if (!BASS_ChannelPlay(stream, 0)) fuzz::Fail("Play failed");
  {
    std::unique_lock guard(log.lock);
    // Generous: a file whose seek failed plays up to 100 ms from its start.
    if (!log.changed.wait_for(guard, std::chrono::seconds(8), [&] { return log.calls > 0; })) {
      fuzz::Fail("no end sync");
    }
  }
  if (BASS_ChannelIsActive(stream) != PLAYOUT_ACTIVE_STOPPED) fuzz::Fail("active after its end");
  if (!BASS_StreamFree(stream)) fuzz::Fail("free failed");
  std::lock_guard guard(log.lock);
  if (log.calls != 1) fuzz::Fail("end sync called more than once");
  return 0;
}
