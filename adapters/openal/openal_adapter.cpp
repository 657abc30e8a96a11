// The ten functions on OpenAL Soft 1.19, as a program that plays a sound with it does.
//
// OpenAL reads no files: a stream's frames are read with libsndfile (as OpenAL Soft's own
// examples do) into one buffer (alBufferData, 16-bit at the file's rate: mono, stereo, or the
// multichannel formats of AL_EXT_MCFORMATS) played by one source. Cueing is AL_BYTE_OFFSET,
// set before alSourcePlay; the buffer's bytes are the stream's bytes, so the cue byte is given
// as it is. A stream cued at its very end (an offset OpenAL refuses) is played and stopped at
// once, so that its end still comes through the event.
//
// The end is the source-state event of the extension AL_SOFTX_events, the form in which 1.19
// has it (the final AL_SOFT_events, with other values, came in 1.21): alEventCallbackSOFT and
// alEventControlSOFT are fetched with alGetProcAddress, and the event type's value is asked of
// the library by its name (alGetEnumValue; 0x1223 in 1.19). The mixer posts AL_STOPPED when it
// has mixed the source's last sample, before the device has played it; OpenAL's event thread
// calls back, and the sync callbacks run there, holding OpenAL's callback lock: from inside one,
// BASS_StreamCreateFile, BASS_ChannelPlay and BASS_ChannelSetPosition fail with NOT_SUPPORTED,
// BASS_ChannelIsActive answers from the kit's state, and BASS_StreamFree leaves the source to
// the kit's release thread. Every alSourcePlay also posts AL_PLAYING, and a
// stop posts AL_STOPPED; source ids are reused once deleted. So an AL_STOPPED counts as the end
// only once the AL_PLAYING of the source's latest play has come: a late event of a deleted
// source that had the same id, or of a stop before a replay, is passed over. The events go
// through a ring of OpenAL's that drops them silently when full: an end lost there stays lost.
//
// Devices: 1 and -1 alcOpenDevice(NULL), OpenAL Soft's default device (its config or
// ALSOFT_DRIVERS chooses the backend: PulseAudio, ALSA, ...); 0 its "null" backend ("No
// Output"), which plays nothing but mixes in real time, chosen by ALSOFT_DRIVERS=null, set
// before OpenAL is first used (it reads the variable once).
//
// Errors: BASS_Init: device 0 without the null backend: NO_DEVICE; no default device:
// DEVICE_OPEN; no context at freq: DEVICE_FORMAT; no AL_SOFTX_events: NOT_SUPPORTED.
// BASS_StreamCreateFile: a file that is missing, unreadable, not regular or not audio, as
// playout says; fewer frames than its header says: FILE_READ; a channel count OpenAL has no
// format for: FILE_FORMAT; OpenAL refuses the buffer or source: MEMORY.
// OpenAL Soft's own messages ("AL lib: ...") go to standard error.
#include <AL/al.h>
#include <AL/alc.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "kit/adapter.h"

namespace {

using EventProc = void(AL_APIENTRY*)(ALenum type, ALuint object, ALuint param, ALsizei length,
                                     const ALchar* message, void* user);
using EventControl = void(AL_APIENTRY*)(ALsizei count, const ALenum* types, ALboolean enable);
using EventCallback = void(AL_APIENTRY*)(EventProc callback, void* user);

// Set before the callback is registered. OpenAL's own ordering of the two is invisible to
// ThreadSanitizer, which leaves OpenAL's library out: the atomic makes the hand-off our own.
std::atomic<ALenum> state_changed_event{0};

// What the event thread needs of each source: guarded by sources_lock.
struct SourceEvents {
  HSTREAM handle = 0;
  uint64_t plays = 0;       // alSourcePlay calls made
  uint64_t playings = 0;    // AL_PLAYING events seen
  uint64_t ended_play = 0;  // the play whose end has been reported
};
std::mutex sources_lock;
// Never destroyed: OpenAL's event thread may still read it while the process exits.
std::unordered_map<ALuint, SourceEvents>& sources = *new std::unordered_map<ALuint, SourceEvents>;

void AL_APIENTRY OnEvent(ALenum type, ALuint object, ALuint param, ALsizei, const ALchar*, void*) {
  if (type != state_changed_event.load(std::memory_order_acquire)) return;
  HSTREAM ended = 0;
  {
    std::lock_guard guard(sources_lock);
    const auto it = sources.find(object);
    if (it == sources.end()) return;
    SourceEvents& s = it->second;
    if (param == AL_PLAYING) {
      ++s.playings;
    } else if (param == AL_STOPPED && s.playings == s.plays && s.ended_play != s.plays) {
      s.ended_play = s.plays;
      ended = s.handle;
    }
  }
  if (ended != 0) adapters::Ended(ended);
}

ALenum FormatFor(unsigned channels) {
  switch (channels) {
    case 1:
      return AL_FORMAT_MONO16;
    case 2:
      return AL_FORMAT_STEREO16;
    case 4:
      return alGetEnumValue("AL_FORMAT_QUAD16");
    case 6:
      return alGetEnumValue("AL_FORMAT_51CHN16");
    case 7:
      return alGetEnumValue("AL_FORMAT_61CHN16");
    case 8:
      return alGetEnumValue("AL_FORMAT_71CHN16");
    default:
      return 0;
  }
}

class AlVoice : public adapters::Voice {
 public:
  AlVoice(ALuint buffer, ALuint source, uint64_t frames, uint64_t bytes_per_frame)
      : buffer_(buffer), source_(source), frames_(frames), bytes_per_frame_(bytes_per_frame) {}

  ~AlVoice() override {
    {
      std::lock_guard guard(sources_lock);
      sources.erase(source_);
    }
    alDeleteSources(1, &source_);
    alDeleteBuffers(1, &buffer_);
  }

  int Cue(uint64_t frame) override {
    // A playing source moves at once; a stopped one is cued at the next play.
    if (Active() && frame < frames_) SetOffset(frame);
    return PLAYOUT_OK;
  }

  int Play(uint64_t frame) override {
    if (Active()) alSourceStop(source_);
    {
      std::lock_guard guard(sources_lock);
      ++sources[source_].plays;
    }
    if (frame < frames_) {
      SetOffset(frame);
      alSourcePlay(source_);
    } else {
      alSourcePlay(source_);
      alSourceStop(source_);
    }
    return alGetError() == AL_NO_ERROR ? PLAYOUT_OK : PLAYOUT_ERROR_UNKNOWN;
  }

  bool Active() override {
    ALint state = AL_STOPPED;
    alGetSourcei(source_, AL_SOURCE_STATE, &state);
    return state == AL_PLAYING;
  }

 private:
  void SetOffset(uint64_t frame) {
    alSourcei(source_, AL_BYTE_OFFSET, static_cast<ALint>(frame * bytes_per_frame_));
  }

  ALuint buffer_;
  ALuint source_;
  const uint64_t frames_;
  const uint64_t bytes_per_frame_;
};

class AlEngine : public adapters::Engine {
 public:
  int CreateVoice(HSTREAM handle, const char* /*path*/, playout::Decoder& decoder,
                  std::unique_ptr<adapters::Voice>* out) override {
    const ALenum format = FormatFor(decoder.channels());
    if (format == 0) return PLAYOUT_ERROR_FILE_FORMAT;
    const uint64_t bytes = decoder.frames() * 2 * decoder.channels();
    if (bytes > INT_MAX) return PLAYOUT_ERROR_MEMORY;
    adapters::Frames frames;
    if (const int error = frames.Load(decoder)) return error;
    alGetError();
    ALuint buffer = 0;
    alGenBuffers(1, &buffer);
    if (alGetError() != AL_NO_ERROR) return PLAYOUT_ERROR_MEMORY;
    alBufferData(buffer, format, frames.samples().data(), static_cast<ALsizei>(bytes),
                 static_cast<ALsizei>(decoder.rate()));
    ALuint source = 0;
    if (alGetError() == AL_NO_ERROR) alGenSources(1, &source);
    if (alGetError() != AL_NO_ERROR) {
      alDeleteBuffers(1, &buffer);
      return PLAYOUT_ERROR_MEMORY;
    }
    alSourcei(source, AL_BUFFER, static_cast<ALint>(buffer));
    {
      std::lock_guard guard(sources_lock);
      sources[source] = SourceEvents{handle};
    }
    *out = std::make_unique<AlVoice>(buffer, source, decoder.frames(), 2ull * decoder.channels());
    return PLAYOUT_OK;
  }
  // OpenAL calls the event callback holding its callback lock, which a playing or stopping
  // source's call takes too: an engine call from inside could wait for a caller that waits for it.
  bool CallsFromCallbacks() const override { return false; }
};

}  // namespace

namespace adapters {

int StartEngine(int device, unsigned freq, std::unique_ptr<Engine>* out) {
  if (device == 0) setenv("ALSOFT_DRIVERS", "null", 1);
  ALCdevice* output = alcOpenDevice(device == 0 ? "No Output" : nullptr);
  if (output == nullptr) return device == 0 ? PLAYOUT_ERROR_NO_DEVICE : PLAYOUT_ERROR_DEVICE_OPEN;
  const ALCint attributes[] = {ALC_FREQUENCY, static_cast<ALCint>(freq), 0};
  ALCcontext* context = alcCreateContext(output, attributes);
  if (context == nullptr || !alcMakeContextCurrent(context)) {
    if (context != nullptr) alcDestroyContext(context);
    alcCloseDevice(output);
    return PLAYOUT_ERROR_DEVICE_FORMAT;
  }
  const auto control = reinterpret_cast<EventControl>(alGetProcAddress("alEventControlSOFT"));
  const auto callback = reinterpret_cast<EventCallback>(alGetProcAddress("alEventCallbackSOFT"));
  const ALenum event_type = alGetEnumValue("AL_EVENT_TYPE_SOURCE_STATE_CHANGED_SOFT");
  if (!alIsExtensionPresent("AL_SOFTX_events") || control == nullptr || callback == nullptr ||
      event_type == 0) {
    alcMakeContextCurrent(nullptr);
    alcDestroyContext(context);
    alcCloseDevice(output);
    return PLAYOUT_ERROR_NOT_SUPPORTED;
  }
  state_changed_event.store(event_type, std::memory_order_release);
  callback(OnEvent, nullptr);
  control(1, &event_type, AL_TRUE);
  *out = std::make_unique<AlEngine>();
  return PLAYOUT_OK;
}

}  // namespace adapters
