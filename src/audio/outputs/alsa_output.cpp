// Output through ALSA (libasound), which also reaches PulseAudio and PipeWire through their ALSA
// plugins.
//
// The device is opened non-blocking for signed 16-bit interleaved stereo at the engine's rate,
// with a period of about 10 ms and a buffer of about 40 ms (as near as the device allows): the
// mixer wakes once a period and keeps the buffer full, so it has three periods of slack before
// the device runs dry. Playback starts once a period of data is in the buffer; as the mixer
// keeps feeding silence while nothing plays, the last samples of a stream always reach the
// speaker and are never left waiting in a buffer that has not started.
//
// An underrun or a suspend is recovered on the spot (snd_pcm_recover) and counts as nothing
// left to play. Anything that cannot be recovered - a sound server that went away, a card that
// was unplugged - is reported as a failed device (a negative count or false), and the engine
// falls back to its clock.
//
// libasound reports its errors on standard error unless told otherwise: every call here is
// preceded by installing an empty error handler, so that nothing of ALSA's reaches it.
#include <alsa/asoundlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "audio/outputs/outputs_linux.h"
#include "audio/playout.h"

namespace playout {

namespace {

constexpr unsigned kPeriodMicroseconds = 10000;
constexpr unsigned kBufferMicroseconds = 40000;

void IgnoreAlsaError(const char*, int, const char*, int, const char*, ...) {}

// Called before every use of libasound; only the first call does anything.
void SilenceAlsa() {
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(IgnoreAlsaError); });
}

class AlsaOutput final : public Output {
 public:
  AlsaOutput(snd_pcm_t* pcm, snd_pcm_uframes_t buffer_frames)
      : pcm_(pcm), buffer_frames_(static_cast<int64_t>(buffer_frames)) {}
  ~AlsaOutput() override { snd_pcm_close(pcm_); }
  AlsaOutput(const AlsaOutput&) = delete;
  AlsaOutput& operator=(const AlsaOutput&) = delete;

  int64_t Writable() override {
    snd_pcm_sframes_t avail = snd_pcm_avail(pcm_);
    if (avail < 0) {
      if (!Recover(static_cast<int>(avail))) return -1;
      avail = snd_pcm_avail(pcm_);
      if (avail < 0) return -1;
    }
    // After an underrun some devices count more room than the buffer has.
    return std::min<int64_t>(avail, buffer_frames_);
  }

  bool Write(const int16_t* data, int64_t frames) override {
    int attempts = 0;
    while (frames > 0) {
      const snd_pcm_sframes_t n =
          snd_pcm_writei(pcm_, data, static_cast<snd_pcm_uframes_t>(frames));
      if (n >= 0) {
        data += n * kOutputChannels;
        frames -= n;
        if (n > 0) attempts = 0;
        continue;
      }
      // Writable() promised the room; a device that still refuses it, or that keeps failing
      // after a recovery, is broken.
      if (++attempts > 3) return false;
      if (n == -EAGAIN) {
        // The room that Writable() saw is not there yet: wait for it, at most one period.
        if (snd_pcm_wait(pcm_, kPeriodMicroseconds / 1000) < 0) return false;
        continue;
      }
      if (!Recover(static_cast<int>(n))) return false;
    }
    return true;
  }

  int64_t Delay() override {
    snd_pcm_sframes_t avail = 0;
    snd_pcm_sframes_t delay = 0;
    const int error = snd_pcm_avail_delay(pcm_, &avail, &delay);
    if (error < 0) {
      // After an underrun everything written has been played.
      return Recover(error) ? 0 : -1;
    }
    // What still waits in the buffer cannot have been played. Right after the device starts,
    // ALSA's pulse plugin reports a delay that shrinks faster than time passes (to a fifth of the
    // buffer within some 40 ms): the buffer's own fill keeps such a delay from ending a stream
    // before it is heard.
    const int64_t fill = buffer_frames_ - std::min<int64_t>(avail, buffer_frames_);
    return std::max<int64_t>({delay, fill, 0});
  }

  bool CanIdle() const override { return false; }

 private:
  // Brings the device back after an underrun or a suspend; false when it cannot play on.
  bool Recover(int error) {
    if (error != -EPIPE && error != -ESTRPIPE && error != -EINTR) return false;
    return snd_pcm_recover(pcm_, error, 1) == 0;
  }

  snd_pcm_t* const pcm_;
  const int64_t buffer_frames_;
};

// Sets the sample format, rate, period and buffer; PLAYOUT_OK or an error code.
int Configure(snd_pcm_t* pcm, unsigned rate, snd_pcm_uframes_t* buffer_frames) {
  snd_pcm_hw_params_t* hw = nullptr;
  snd_pcm_hw_params_alloca(&hw);
  if (snd_pcm_hw_params_any(pcm, hw) < 0) return PLAYOUT_ERROR_DEVICE_OPEN;
  if (snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0 ||
      snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16) < 0 ||
      snd_pcm_hw_params_set_channels(pcm, hw, kOutputChannels) < 0 ||
      snd_pcm_hw_params_set_rate(pcm, hw, rate, 0) < 0) {
    return PLAYOUT_ERROR_DEVICE_FORMAT;
  }
  unsigned buffer_us = kBufferMicroseconds;
  unsigned period_us = kPeriodMicroseconds;
  int dir = 0;
  if (snd_pcm_hw_params_set_buffer_time_near(pcm, hw, &buffer_us, &dir) < 0) {
    return PLAYOUT_ERROR_DEVICE_FORMAT;
  }
  dir = 0;
  if (snd_pcm_hw_params_set_period_time_near(pcm, hw, &period_us, &dir) < 0) {
    return PLAYOUT_ERROR_DEVICE_FORMAT;
  }
  if (snd_pcm_hw_params(pcm, hw) < 0) return PLAYOUT_ERROR_DEVICE_FORMAT;

  snd_pcm_uframes_t period_frames = 0;
  if (snd_pcm_get_params(pcm, buffer_frames, &period_frames) < 0) return PLAYOUT_ERROR_DEVICE_OPEN;
  snd_pcm_sw_params_t* sw = nullptr;
  snd_pcm_sw_params_alloca(&sw);
  if (snd_pcm_sw_params_current(pcm, sw) < 0 ||
      snd_pcm_sw_params_set_start_threshold(pcm, sw, period_frames) < 0 ||
      snd_pcm_sw_params_set_avail_min(pcm, sw, period_frames) < 0 ||
      snd_pcm_sw_params(pcm, sw) < 0) {
    return PLAYOUT_ERROR_DEVICE_OPEN;
  }
  if (snd_pcm_prepare(pcm) < 0) return PLAYOUT_ERROR_DEVICE_OPEN;
  return PLAYOUT_OK;
}

}  // namespace

int OpenAlsaOutput(const std::string& name, unsigned rate, std::unique_ptr<Output>* out) {
  SilenceAlsa();
  snd_pcm_t* pcm = nullptr;
  if (snd_pcm_open(&pcm, name.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0) {
    return PLAYOUT_ERROR_DEVICE_OPEN;
  }
  snd_pcm_uframes_t buffer_frames = 0;
  if (const int error = Configure(pcm, rate, &buffer_frames)) {
    snd_pcm_close(pcm);
    return error;
  }
  *out = std::make_unique<AlsaOutput>(pcm, buffer_frames);
  return PLAYOUT_OK;
}

std::vector<AlsaDevice> ListAlsaDevices() {
  SilenceAlsa();
  std::vector<AlsaDevice> devices;
  void** hints = nullptr;
  if (snd_device_name_hint(-1, "pcm", &hints) < 0) return devices;
  for (void** hint = hints; *hint != nullptr; ++hint) {
    char* name = snd_device_name_get_hint(*hint, "NAME");
    char* ioid = snd_device_name_get_hint(*hint, "IOID");
    if (name != nullptr) {
      // No IOID means both directions.
      devices.push_back({name, ioid == nullptr || std::strcmp(ioid, "Output") == 0});
    }
    free(name);
    free(ioid);
  }
  snd_device_name_free_hint(hints);
  return devices;
}

}  // namespace playout
