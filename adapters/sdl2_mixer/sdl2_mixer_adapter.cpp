// The ten functions on SDL2_mixer 2.6, as a program that plays sound effects with it does.
//
// BASS_Init opens the device with Mix_OpenAudio at freq, 16-bit stereo, chunk size 2048 frames:
// the size SDL_mixer's own documentation of Mix_OpenAudio calls "often a reasonable default".
// A stream is a chunk, Mix_LoadWAV'd: SDL_mixer converts it to the device's format (rate and
// channels as Mix_QuerySpec reports them). Chunks cannot seek, so a stream is played as its users
// cue one: Mix_QuickLoad_RAW over the decoded chunk from the cue's byte on (the cue frame at the
// device's rate, rounded down, times the device's frame size), on a mixer channel of its own
// (Mix_PlayChannel). A position set while the stream plays is refused (NOT_SUPPORTED).
//
// The end is Mix_ChannelFinished: one callback for all channels, called on SDL's audio thread
// when the channel's last byte has been *mixed* (so before it is heard, by the rest of SDL's
// buffer and the device's latency), with SDL's audio lock held. It also comes when a channel is
// halted: the adapter forgets a channel's stream before it halts one. No Mix_* function may be
// called from inside it, so from inside a sync callback BASS_StreamCreateFile, BASS_ChannelPlay
// and BASS_ChannelSetPosition fail with NOT_SUPPORTED, BASS_ChannelIsActive answers from the
// kit's state, and BASS_StreamFree leaves the chunks to the kit's release thread.
//
// Devices: 1 and -1 SDL's default audio driver (SDL_AUDIODRIVER chooses, as for any SDL
// program); 0 SDL's "dummy" driver, which plays nothing and keeps time (it waits a buffer's time
// for each buffer it takes).
//
// Errors: BASS_Init: device 0 without the dummy driver: NO_DEVICE; SDL's audio or Mix_OpenAudio
// fails: DEVICE_OPEN. BASS_StreamCreateFile: a file that is missing, unreadable, not regular or
// not audio as libsndfile reads it, as playout says; one that Mix_LoadWAV refuses: FILE_FORMAT.
// BASS_ChannelPlay: no chunk or no channel to be had: MEMORY; Mix_PlayChannel fails: UNKNOWN.
// SDL's own messages (SDL_Log) go to standard error.
#include <SDL.h>
#include <SDL_mixer.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "kit/adapter.h"

namespace {

constexpr int kChunkFrames = 2048;
constexpr int kChannelsAtStart = 8;

// The stream each mixer channel plays for, or 0: read by the finished callback.
std::mutex owners_lock;
// Never destroyed: SDL's audio thread may still read it while the process exits.
std::vector<HSTREAM>& channel_owner = *new std::vector<HSTREAM>;

int device_rate = 0;
int device_frame_bytes = 0;

// Mix_ChannelFinished's callback: SDL's audio thread, or a thread that halts a channel.
void OnChannelFinished(int channel) {
  HSTREAM handle = 0;
  {
    std::lock_guard guard(owners_lock);
    if (channel >= 0 && static_cast<size_t>(channel) < channel_owner.size()) {
      handle = channel_owner[static_cast<size_t>(channel)];
    }
  }
  if (handle != 0) adapters::Ended(handle);
}

// A free channel for `handle`, more being allocated when all are taken; -1 if none can be had.
int TakeChannel(HSTREAM handle) {
  {
    std::lock_guard guard(owners_lock);
    for (size_t c = 0; c < channel_owner.size(); ++c) {
      if (channel_owner[c] == 0) {
        channel_owner[c] = handle;
        return static_cast<int>(c);
      }
    }
  }
  const int count = static_cast<int>(channel_owner.size());
  if (Mix_AllocateChannels(count + kChannelsAtStart) != count + kChannelsAtStart) return -1;
  std::lock_guard guard(owners_lock);
  channel_owner.resize(static_cast<size_t>(count + kChannelsAtStart), 0);
  channel_owner[static_cast<size_t>(count)] = handle;
  return count;
}

void SetOwner(int channel, HSTREAM handle) {
  std::lock_guard guard(owners_lock);
  channel_owner[static_cast<size_t>(channel)] = handle;
}

class SdlVoice : public adapters::Voice {
 public:
  SdlVoice(HSTREAM handle, unsigned rate, Mix_Chunk* chunk)
      : handle_(handle), rate_(rate), chunk_(chunk) {}

  ~SdlVoice() override {
    if (channel_ >= 0) {
      SetOwner(channel_, 0);  // the halt's callback is not an end
      Mix_HaltChannel(channel_);
    }
    if (cued_ != nullptr) Mix_FreeChunk(cued_);
    Mix_FreeChunk(chunk_);
  }

  int Cue(uint64_t /*frame*/) override {
    // Taken at the next play; a playing chunk cannot move.
    return Playing() ? PLAYOUT_ERROR_NOT_SUPPORTED : PLAYOUT_OK;
  }

  int Play(uint64_t frame) override {
    const uint64_t device_frame =
        static_cast<uint64_t>(static_cast<unsigned __int128>(frame) * device_rate / rate_);
    const uint64_t whole = chunk_->alen - chunk_->alen % device_frame_bytes;
    const uint64_t offset =
        std::min<uint64_t>(device_frame * static_cast<uint64_t>(device_frame_bytes), whole);
    if (channel_ >= 0) {
      SetOwner(channel_, 0);
      Mix_HaltChannel(channel_);
    } else if ((channel_ = TakeChannel(handle_)) < 0) {
      return PLAYOUT_ERROR_MEMORY;
    }
    if (cued_ != nullptr) Mix_FreeChunk(cued_);
    cued_ = Mix_QuickLoad_RAW(chunk_->abuf + offset, static_cast<Uint32>(whole - offset));
    if (cued_ == nullptr) return PLAYOUT_ERROR_MEMORY;
    SetOwner(channel_, handle_);
    if (Mix_PlayChannel(channel_, cued_, 0) < 0) {
      SetOwner(channel_, 0);
      return PLAYOUT_ERROR_UNKNOWN;
    }
    return PLAYOUT_OK;
  }

  bool Active() override { return Playing(); }

 private:
  bool Playing() const {
    return channel_ >= 0 && cued_ != nullptr && Mix_Playing(channel_) &&
           Mix_GetChunk(channel_) == cued_;
  }

  const HSTREAM handle_;
  const unsigned rate_;
  Mix_Chunk* const chunk_;     // the whole file in the device's format
  Mix_Chunk* cued_ = nullptr;  // the part of chunk_ from the cue on, as last played
  int channel_ = -1;           // the mixer channel, once played
};

class SdlEngine : public adapters::Engine {
 public:
  int CreateVoice(HSTREAM handle, const char* path, playout::Decoder& decoder,
                  std::unique_ptr<adapters::Voice>* out) override {
    Mix_Chunk* chunk = Mix_LoadWAV(path);
    if (chunk == nullptr) return PLAYOUT_ERROR_FILE_FORMAT;
    *out = std::make_unique<SdlVoice>(handle, decoder.rate(), chunk);
    return PLAYOUT_OK;
  }
  bool CallsFromCallbacks() const override { return false; }
};

}  // namespace

namespace adapters {

int StartEngine(int device, unsigned freq, std::unique_ptr<Engine>* out) {
  if (device == 0) SDL_SetHintWithPriority(SDL_HINT_AUDIODRIVER, "dummy", SDL_HINT_OVERRIDE);
  // SDL's audio brings up its events, which otherwise turn SIGINT and SIGTERM into quit events
  // that nothing here reads: the process would no longer end on them, as it does on the others.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
    return device == 0 ? PLAYOUT_ERROR_NO_DEVICE : PLAYOUT_ERROR_DEVICE_OPEN;
  }
  const char* driver = SDL_GetCurrentAudioDriver();
  if (device == 0 && (driver == nullptr || std::strcmp(driver, "dummy") != 0)) {
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return PLAYOUT_ERROR_NO_DEVICE;
  }
  if (Mix_OpenAudio(static_cast<int>(freq), AUDIO_S16SYS, 2, kChunkFrames) != 0) {
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return PLAYOUT_ERROR_DEVICE_OPEN;
  }
  Uint16 format = 0;
  int channels = 0;
  Mix_QuerySpec(&device_rate, &format, &channels);
  device_frame_bytes = SDL_AUDIO_BITSIZE(format) / 8 * channels;
  channel_owner.assign(static_cast<size_t>(Mix_AllocateChannels(kChannelsAtStart)), 0);
  Mix_ChannelFinished(OnChannelFinished);
  *out = std::make_unique<SdlEngine>();
  return PLAYOUT_OK;
}

}  // namespace adapters
