// The ten functions on libVLC 3.0, as a program that plays a sound file through it does.
//
// BASS_Init makes one libVLC instance (libvlc_new, no video). A stream is a media player of its
// own (libvlc_media_player_new) with libvlc_MediaPlayerEndReached attached through
// libvlc_event_attach, the way libVLC's users learn that a file has ended. BASS_ChannelPlay gives
// it a media of the file with the option :start-time=<seconds> of the cue frame and plays it:
// VLC seeks its WAV demuxer there, to the whole frame below the time. The option is a
// single-precision float in VLC, so the time given is half a frame past the frame's: its rounding
// error, below 6 microseconds for a file shorter than 100 s, cannot reach the frame before.
// libVLC sends EndReached on the player's input thread once the input has reached the end of the
// file and its decoder has handed its last block on; the sync callbacks run there. What VLC's
// default audio filter (scaletempo, its time-stretcher, there for playback at other speeds) still
// holds then, its last 30 to 50 ms, is never played: a tail that short is lost whole. libVLC
// forbids calling it from inside its event callbacks, so from inside a sync callback
// BASS_StreamCreateFile, BASS_ChannelPlay and BASS_ChannelSetPosition fail with NOT_SUPPORTED,
// BASS_ChannelIsActive answers from the kit's state, and BASS_StreamFree leaves the player to the
// kit's release thread. A stream played again is stopped first (libvlc_media_player_set_media
// stops it), so its earlier input sends nothing more.
//
// Devices: 1 and -1 VLC's default audio output, the first of its modules by priority that opens
// (PulseAudio's with a PulseAudio server and with PipeWire's Pulse server, else ALSA's). VLC's
// outputs that play nothing keep no time: its adummy output takes every block at once (a 1 s file
// ends 0.04 to 0.26 s after its start); device 0 is NO_DEVICE.
//
// Errors: BASS_Init: device 0: NO_DEVICE; libvlc_new fails (no plugins): DEVICE_OPEN.
// BASS_StreamCreateFile: a file that is missing, unreadable, not regular or not audio as libsndfile
// reads it, as playout says; no player: MEMORY. BASS_ChannelPlay: no media: MEMORY;
// libvlc_media_player_play fails: DEVICE_OPEN. VLC's own messages go to standard error.
#include <vlc/vlc.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "kit/adapter.h"

namespace {

libvlc_instance_t* instance = nullptr;

class VlcVoice : public adapters::Voice {
 public:
  VlcVoice(HSTREAM handle, std::string path, unsigned rate, libvlc_media_player_t* player)
      : handle_(handle), path_(std::move(path)), rate_(rate), player_(player) {
    libvlc_event_attach(libvlc_media_player_event_manager(player_), libvlc_MediaPlayerEndReached,
                        &VlcVoice::OnEndReached, this);
  }

  ~VlcVoice() override {
    armed_.store(false);
    libvlc_event_detach(libvlc_media_player_event_manager(player_), libvlc_MediaPlayerEndReached,
                        &VlcVoice::OnEndReached, this);
    libvlc_media_player_stop(player_);
    libvlc_media_player_release(player_);
  }

  int Cue(uint64_t /*frame*/) override {
    // Taken at the next play, whose media starts there.
    return PLAYOUT_OK;
  }

  int Play(uint64_t frame) override {
    libvlc_media_t* media = libvlc_media_new_path(instance, path_.c_str());
    if (media == nullptr) return PLAYOUT_ERROR_MEMORY;
    if (frame > 0) {
      char option[64];
      std::snprintf(option, sizeof option, ":start-time=%.9f",
                    (static_cast<double>(frame) + 0.5) / rate_);
      libvlc_media_add_option(media, option);
    }
    armed_.store(false);
    libvlc_media_player_set_media(player_, media);  // stops what played
    libvlc_media_release(media);
    armed_.store(true);
    if (libvlc_media_player_play(player_) != 0) {
      armed_.store(false);
      return PLAYOUT_ERROR_DEVICE_OPEN;
    }
    return PLAYOUT_OK;
  }

  bool Active() override {
    // A player told to play says Stopped until its input thread has started: the play stands
    // until its end or an error.
    if (!armed_.load()) return false;
    const libvlc_state_t state = libvlc_media_player_get_state(player_);
    return state != libvlc_Ended && state != libvlc_Error;
  }

 private:
  // On the player's input thread.
  static void OnEndReached(const libvlc_event_t*, void* data) {
    auto* self = static_cast<VlcVoice*>(data);
    if (self->armed_.exchange(false)) adapters::Ended(self->handle_);
  }

  const HSTREAM handle_;
  const std::string path_;
  const unsigned rate_;
  libvlc_media_player_t* const player_;
  std::atomic<bool> armed_{false};  // the end of the current play is still to come
};

class VlcEngine : public adapters::Engine {
 public:
  int CreateVoice(HSTREAM handle, const char* path, playout::Decoder& decoder,
                  std::unique_ptr<adapters::Voice>* out) override {
    libvlc_media_player_t* player = libvlc_media_player_new(instance);
    if (player == nullptr) return PLAYOUT_ERROR_MEMORY;
    *out = std::make_unique<VlcVoice>(handle, path, decoder.rate(), player);
    return PLAYOUT_OK;
  }
  // libVLC's event callbacks may not call libVLC.
  bool CallsFromCallbacks() const override { return false; }
};

}  // namespace

namespace adapters {

int StartEngine(int device, unsigned /*freq*/, std::unique_ptr<Engine>* out) {
  if (device == 0) return PLAYOUT_ERROR_NO_DEVICE;
  const char* const arguments[] = {"--no-video"};
  instance = libvlc_new(1, arguments);
  if (instance == nullptr) return PLAYOUT_ERROR_DEVICE_OPEN;
  *out = std::make_unique<VlcEngine>();
  return PLAYOUT_OK;
}

}  // namespace adapters
