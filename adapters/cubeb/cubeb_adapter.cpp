// The ten functions on cubeb, as a program that plays sound through it does.
//
// BASS_Init makes one cubeb context (cubeb_init with no backend named: cubeb's default, the first
// of its backends that starts). cubeb reads no files: a stream's frames are read with libsndfile
// into memory (the kit's Frames), and a stream is a cubeb output stream of its own
// (cubeb_stream_init at the file's rate and channel count, 16-bit, the latency that
// cubeb_get_min_latency gives, as cubeb's own example opens one). Its data callback copies the
// frames from the cue on and returns fewer frames than asked with the last of them, which tells
// cubeb to drain. The end is CUBEB_STATE_DRAINED in the stream's state callback, which cubeb
// sends once the backend has drained; the sync callbacks run on the thread that calls it (the
// PulseAudio backend's mainloop thread, holding its lock). No cubeb call may be made from there,
// so from inside a sync callback BASS_StreamCreateFile, BASS_ChannelPlay and
// BASS_ChannelSetPosition fail with NOT_SUPPORTED, BASS_ChannelIsActive answers from the kit's
// state, and BASS_StreamFree leaves the stream to the kit's release thread. A stream played again
// is stopped first; the STOPPED of that stop is not an end.
//
// Devices: 1 and -1 the default backend's default output device. cubeb has no backend that plays
// nothing, so device 0 fails with NO_DEVICE. BASS_Init's freq is only checked against the
// device: streams run at their files' rates, and the backend converts.
//
// Errors: BASS_Init: device 0: NO_DEVICE; cubeb_init fails or the device gives no latency at
// freq: DEVICE_OPEN. BASS_StreamCreateFile: a file that is missing, unreadable, not regular or
// not audio, as playout says; fewer frames than its header says: FILE_READ; cubeb_stream_init
// refuses the format: DEVICE_FORMAT, fails otherwise: DEVICE_OPEN. BASS_ChannelPlay:
// cubeb_stream_start fails: DEVICE_OPEN. cubeb logs nothing unless told; a backend's library
// that fails to start (JACK's, where no JACK server runs) writes to standard error.
#include <cubeb/cubeb.h>

#include <atomic>
#include <memory>

#include "kit/adapter.h"

namespace {

cubeb* context = nullptr;

int InitErrorCode(int error) {
  switch (error) {
    case CUBEB_ERROR_INVALID_FORMAT:
    case CUBEB_ERROR_NOT_SUPPORTED:
      return PLAYOUT_ERROR_DEVICE_FORMAT;
    default:
      return PLAYOUT_ERROR_DEVICE_OPEN;
  }
}

cubeb_stream_params OutputParams(unsigned rate, unsigned channels) {
  cubeb_stream_params params{};
  params.format = CUBEB_SAMPLE_S16NE;
  params.rate = rate;
  params.channels = channels;
  params.layout = CUBEB_LAYOUT_UNDEFINED;
  params.prefs = CUBEB_STREAM_PREF_NONE;
  return params;
}

class CubebVoice : public adapters::Voice {
 public:
  explicit CubebVoice(HSTREAM handle) : handle_(handle) {}

  ~CubebVoice() override {
    armed_.store(false);
    if (stream_ != nullptr) cubeb_stream_destroy(stream_);
  }

  adapters::Frames& frames() { return frames_; }

  int Open(unsigned rate) {
    cubeb_stream_params params = OutputParams(rate, frames_.channels());
    uint32_t latency = 0;
    if (cubeb_get_min_latency(context, &params, &latency) != CUBEB_OK) {
      return PLAYOUT_ERROR_DEVICE_FORMAT;
    }
    const int error =
        cubeb_stream_init(context, &stream_, "endcue", nullptr, nullptr, nullptr, &params, latency,
                          &CubebVoice::Fill, &CubebVoice::StateChanged, this);
    if (error != CUBEB_OK) {
      stream_ = nullptr;
      return InitErrorCode(error);
    }
    return PLAYOUT_OK;
  }

  int Cue(uint64_t frame) override {
    frames_.Seek(frame);
    return PLAYOUT_OK;
  }

  int Play(uint64_t frame) override {
    armed_.store(false);
    if (started_) cubeb_stream_stop(stream_);
    frames_.Seek(frame);
    armed_.store(true);
    playing_.store(true);
    started_ = true;
    if (cubeb_stream_start(stream_) != CUBEB_OK) {
      armed_.store(false);
      playing_.store(false);
      return PLAYOUT_ERROR_DEVICE_OPEN;
    }
    return PLAYOUT_OK;
  }

  bool Active() override { return playing_.load(); }

 private:
  // The backend's audio thread.
  static long Fill(cubeb_stream*, void* data, const void*, void* output, long count) {
    auto* self = static_cast<CubebVoice*>(data);
    return static_cast<long>(
        self->frames_.Take(static_cast<int16_t*>(output), static_cast<uint64_t>(count)));
  }

  // The backend's thread that reports the stream's state.
  static void StateChanged(cubeb_stream*, void* data, cubeb_state state) {
    auto* self = static_cast<CubebVoice*>(data);
    if (state == CUBEB_STATE_STARTED) return;
    self->playing_.store(false);
    if (state == CUBEB_STATE_DRAINED && self->armed_.exchange(false)) {
      adapters::Ended(self->handle_);
    }
  }

  const HSTREAM handle_;
  adapters::Frames frames_;
  cubeb_stream* stream_ = nullptr;
  bool started_ = false;              // cubeb_stream_start has been called
  std::atomic<bool> playing_{false};  // started, and not drained, stopped or failed since
  std::atomic<bool> armed_{false};    // the current play's drain is still to come
};

class CubebEngine : public adapters::Engine {
 public:
  int CreateVoice(HSTREAM handle, const char* /*path*/, playout::Decoder& decoder,
                  std::unique_ptr<adapters::Voice>* out) override {
    auto voice = std::make_unique<CubebVoice>(handle);
    if (const int error = voice->frames().Load(decoder)) return error;
    if (const int error = voice->Open(decoder.rate())) return error;
    *out = std::move(voice);
    return PLAYOUT_OK;
  }
  // The state callback runs with the backend's lock held, which every stream call takes.
  bool CallsFromCallbacks() const override { return false; }
};

}  // namespace

namespace adapters {

int StartEngine(int device, unsigned freq, std::unique_ptr<Engine>* out) {
  if (device == 0) return PLAYOUT_ERROR_NO_DEVICE;
  if (cubeb_init(&context, "endcue", nullptr) != CUBEB_OK) return PLAYOUT_ERROR_DEVICE_OPEN;
  cubeb_stream_params params = OutputParams(freq, 2);
  uint32_t latency = 0;
  if (cubeb_get_min_latency(context, &params, &latency) != CUBEB_OK) {
    cubeb_destroy(context);
    context = nullptr;
    return PLAYOUT_ERROR_DEVICE_OPEN;
  }
  *out = std::make_unique<CubebEngine>();
  return PLAYOUT_OK;
}

}  // namespace adapters
