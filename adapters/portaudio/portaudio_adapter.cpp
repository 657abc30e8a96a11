// The ten functions on PortAudio 19.6 through its ALSA host, as a program that plays a sound with
// it does.
//
// PortAudio reads no files: a stream's frames are read with libsndfile into memory, and a stream
// is a PortAudio callback stream of its own (Pa_OpenStream at the file's rate and channel count,
// 16-bit, the device's default low output latency, as PortAudio's examples open one). Its
// callback copies the frames from the cue on and returns paComplete with the last of them. The
// end is the stream's finished callback (Pa_SetStreamFinishedCallback), which PortAudio calls
// when the stream has become inactive; the sync callbacks run on the thread that calls it, the
// stream's own callback thread. PortAudio's header promises that call once the last sample has
// played, but its ALSA host stops the device (dropping what the device still holds, the tail
// of the sound) and calls it at once: that is what endcue shows of PortAudio. A stream played
// again is stopped first (Pa_StopStream), as PortAudio requires; the finished callback of that
// stop is not an end.
//
// Devices: 1 and -1 the ALSA host's default output device (ALSA's "default": the sound server
// where ALSA is set up to reach one). PortAudio has no output of its own that plays nothing, so
// device 0 fails with NO_DEVICE. BASS_Init's freq is only checked against the device: streams
// run at their files' rates, and ALSA converts.
//
// Errors: BASS_Init: device 0: NO_DEVICE; PortAudio does not start, has no ALSA host or no
// default output: DEVICE_OPEN; the device refuses 16-bit stereo at freq: DEVICE_FORMAT.
// BASS_StreamCreateFile: a file that is missing, unreadable, not regular or not audio, as
// playout says; fewer frames than its header says: FILE_READ; Pa_OpenStream refuses the file's
// rate, channel count or 16-bit samples: DEVICE_FORMAT, fails otherwise: DEVICE_OPEN.
// BASS_ChannelPlay: Pa_StartStream fails: DEVICE_OPEN. PortAudio's and ALSA's own messages go
// to standard error.
#include <portaudio.h>

#include <atomic>
#include <memory>

#include "kit/adapter.h"

namespace {

PaDeviceIndex output_device = paNoDevice;

int OpenErrorCode(PaError error) {
  switch (error) {
    case paInvalidChannelCount:
    case paInvalidSampleRate:
    case paSampleFormatNotSupported:
      return PLAYOUT_ERROR_DEVICE_FORMAT;
    case paInsufficientMemory:
      return PLAYOUT_ERROR_MEMORY;
    default:
      return PLAYOUT_ERROR_DEVICE_OPEN;
  }
}

class PaVoice : public adapters::Voice {
 public:
  explicit PaVoice(HSTREAM handle) : handle_(handle) {}

  adapters::Frames& frames() { return frames_; }

  ~PaVoice() override {
    armed_.store(false);
    if (stream_ != nullptr) Pa_CloseStream(stream_);
  }

  int Open(unsigned rate) {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(output_device);
    PaStreamParameters output{};
    output.device = output_device;
    output.channelCount = static_cast<int>(frames_.channels());
    output.sampleFormat = paInt16;
    output.suggestedLatency = info != nullptr ? info->defaultLowOutputLatency : 0;
    const PaError error =
        Pa_OpenStream(&stream_, nullptr, &output, rate, paFramesPerBufferUnspecified, paNoFlag,
                      &PaVoice::Fill, this);
    if (error != paNoError) {
      stream_ = nullptr;
      return OpenErrorCode(error);
    }
    Pa_SetStreamFinishedCallback(stream_, &PaVoice::Finished);
    return PLAYOUT_OK;
  }

  int Cue(uint64_t frame) override {
    frames_.Seek(frame);
    return PLAYOUT_OK;
  }

  int Play(uint64_t frame) override {
    armed_.store(false);
    if (Pa_IsStreamStopped(stream_) == 0) Pa_StopStream(stream_);
    frames_.Seek(frame);
    armed_.store(true);
    if (Pa_StartStream(stream_) != paNoError) {
      armed_.store(false);
      return PLAYOUT_ERROR_DEVICE_OPEN;
    }
    return PLAYOUT_OK;
  }

  bool Active() override { return Pa_IsStreamActive(stream_) == 1; }

 private:
  // PortAudio's callback thread.
  static int Fill(const void*, void* output, unsigned long count, const PaStreamCallbackTimeInfo*,
                  PaStreamCallbackFlags, void* data) {
    auto* self = static_cast<PaVoice*>(data);
    self->frames_.Take(static_cast<int16_t*>(output), count);
    return self->frames_.Finished() ? paComplete : paContinue;
  }

  static void Finished(void* data) {
    auto* self = static_cast<PaVoice*>(data);
    if (self->armed_.exchange(false)) adapters::Ended(self->handle_);
  }

  const HSTREAM handle_;
  adapters::Frames frames_;
  PaStream* stream_ = nullptr;
  std::atomic<bool> armed_{false};  // the finished callback of the current play is an end
};

class PaEngine : public adapters::Engine {
 public:
  int CreateVoice(HSTREAM handle, const char* /*path*/, playout::Decoder& decoder,
                  std::unique_ptr<adapters::Voice>* out) override {
    auto voice = std::make_unique<PaVoice>(handle);
    if (const int error = voice->frames().Load(decoder)) return error;
    if (const int error = voice->Open(decoder.rate())) return error;
    *out = std::move(voice);
    return PLAYOUT_OK;
  }
};

}  // namespace

namespace adapters {

int StartEngine(int device, unsigned freq, std::unique_ptr<Engine>* out) {
  if (device == 0) return PLAYOUT_ERROR_NO_DEVICE;
  if (Pa_Initialize() != paNoError) return PLAYOUT_ERROR_DEVICE_OPEN;
  const PaHostApiIndex alsa = Pa_HostApiTypeIdToHostApiIndex(paALSA);
  const PaHostApiInfo* host = alsa >= 0 ? Pa_GetHostApiInfo(alsa) : nullptr;
  if (host == nullptr || host->defaultOutputDevice == paNoDevice) {
    Pa_Terminate();
    return PLAYOUT_ERROR_DEVICE_OPEN;
  }
  output_device = host->defaultOutputDevice;
  const PaDeviceInfo* info = Pa_GetDeviceInfo(output_device);
  PaStreamParameters output{};
  output.device = output_device;
  output.channelCount = 2;
  output.sampleFormat = paInt16;
  output.suggestedLatency = info != nullptr ? info->defaultLowOutputLatency : 0;
  if (Pa_IsFormatSupported(nullptr, &output, freq) != paFormatIsSupported) {
    Pa_Terminate();
    return PLAYOUT_ERROR_DEVICE_FORMAT;
  }
  *out = std::make_unique<PaEngine>();
  return PLAYOUT_OK;
}

}  // namespace adapters
