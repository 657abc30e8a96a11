// The ten functions on Allegro 5.2's audio addon, as a game that plays a sound file with it does.
//
// BASS_Init starts Allegro without a display (al_install_system), its audio (al_install_audio,
// Allegro's own choice of driver) and its codecs (al_init_acodec_addon), and opens a voice at
// freq (16-bit stereo) with a mixer on it, made the default mixer. A stream is an audio stream
// (al_load_audio_stream, 4 buffers of 2048 frames, as Allegro's own examples load one; played
// once) attached to that mixer, its event source registered with an event queue of its own that
// a thread of the adapter's waits on (al_wait_for_event): the way Allegro's users learn that a
// stream has finished. Cueing is al_seek_audio_stream_secs, whose WAV reader truncates the time
// to a byte and aligns it up to a frame's: the time given is a hundredth of a frame past the
// frame's, so that neither floating-point error nor the alignment moves it off the frame.
// BASS_ChannelPlay sets the stream playing. The end is ALLEGRO_EVENT_AUDIO_STREAM_FINISHED, which
// Allegro's feeder thread emits once it has read the file's last fragment; the sync callbacks run
// on the adapter's event thread, from which Allegro may be called.
//
// Devices: 1 and -1 the voice on Allegro's default audio driver, the first of its drivers that
// starts (PulseAudio's where a server answers). Allegro has no driver that plays nothing, so
// device 0 fails with NO_DEVICE.
//
// Errors: BASS_Init: device 0: NO_DEVICE; Allegro's system, audio or codecs do not start, or the
// voice or mixer cannot be made at freq: DEVICE_OPEN. BASS_StreamCreateFile: a file that is
// missing, unreadable, not regular or not audio as libsndfile reads it, as playout says; one that
// al_load_audio_stream refuses: FILE_FORMAT; no event queue, no thread or no mixer input: MEMORY.
// BASS_ChannelSetPosition: Allegro refuses the seek (it refuses the very end): FILE_READ.
// BASS_ChannelPlay: the stream does not start: UNKNOWN. Allegro writes nothing of its own.
#include <allegro5/allegro.h>
#include <allegro5/allegro_acodec.h>
#include <allegro5/allegro_audio.h>

#include <atomic>
#include <memory>
#include <system_error>
#include <thread>

#include "kit/adapter.h"

namespace {

constexpr size_t kBuffers = 4;
constexpr unsigned kBufferFrames = 2048;

ALLEGRO_MIXER* mixer = nullptr;

class AllegroVoice : public adapters::Voice {
 public:
  AllegroVoice(HSTREAM handle, unsigned rate) : handle_(handle), rate_(rate) {}

  ~AllegroVoice() override {
    if (events_.joinable()) {
      ALLEGRO_EVENT stop{};
      stop.user.type = ALLEGRO_GET_EVENT_TYPE('S', 'T', 'O', 'P');
      al_emit_user_event(&stop_source_, &stop, nullptr);
      events_.join();
    }
    if (queue_ != nullptr) al_destroy_event_queue(queue_);
    al_destroy_user_event_source(&stop_source_);
    if (stream_ != nullptr) al_destroy_audio_stream(stream_);
  }

  int Open(const char* path) {
    al_init_user_event_source(&stop_source_);
    stream_ = al_load_audio_stream(path, kBuffers, kBufferFrames);
    if (stream_ == nullptr) return PLAYOUT_ERROR_FILE_FORMAT;
    al_set_audio_stream_playing(stream_, false);
    al_set_audio_stream_playmode(stream_, ALLEGRO_PLAYMODE_ONCE);
    queue_ = al_create_event_queue();
    if (queue_ == nullptr || !al_attach_audio_stream_to_mixer(stream_, mixer)) {
      return PLAYOUT_ERROR_MEMORY;
    }
    al_register_event_source(queue_, al_get_audio_stream_event_source(stream_));
    al_register_event_source(queue_, &stop_source_);
    try {
      events_ = std::thread(&AllegroVoice::RunEvents, this);
    } catch (const std::system_error&) {
      return PLAYOUT_ERROR_MEMORY;
    }
    return PLAYOUT_OK;
  }

  int Cue(uint64_t frame) override {
    const double seconds = (static_cast<double>(frame) + 0.01) / rate_;
    if (!al_seek_audio_stream_secs(stream_, seconds)) return PLAYOUT_ERROR_FILE_READ;
    cued_ = frame;
    at_cue_ = true;
    return PLAYOUT_OK;
  }

  int Play(uint64_t frame) override {
    armed_.store(false);
    al_set_audio_stream_playing(stream_, false);
    if (!at_cue_ || cued_ != frame) {
      if (const int error = Cue(frame)) return error;
    }
    at_cue_ = false;
    armed_.store(true);
    if (!al_set_audio_stream_playing(stream_, true)) {
      armed_.store(false);
      return PLAYOUT_ERROR_UNKNOWN;
    }
    return PLAYOUT_OK;
  }

  bool Active() override { return al_get_audio_stream_playing(stream_); }

 private:
  // The adapter's event loop: the thread that Allegro's users wait on.
  void RunEvents() {
    for (;;) {
      ALLEGRO_EVENT event;
      al_wait_for_event(queue_, &event);
      if (event.any.source == &stop_source_) return;
      if (event.type == ALLEGRO_EVENT_AUDIO_STREAM_FINISHED && armed_.exchange(false)) {
        adapters::Ended(handle_);
      }
    }
  }

  const HSTREAM handle_;
  const unsigned rate_;
  ALLEGRO_AUDIO_STREAM* stream_ = nullptr;
  uint64_t cued_ = 0;
  bool at_cue_ = true;  // the stream stands at cued_, not played since
  ALLEGRO_EVENT_QUEUE* queue_ = nullptr;
  ALLEGRO_EVENT_SOURCE stop_source_;  // ends the event thread
  std::atomic<bool> armed_{false};    // the current play's end is still to come
  std::thread events_;
};

class AllegroEngine : public adapters::Engine {
 public:
  int CreateVoice(HSTREAM handle, const char* path, playout::Decoder& decoder,
                  std::unique_ptr<adapters::Voice>* out) override {
    auto voice = std::make_unique<AllegroVoice>(handle, decoder.rate());
    if (const int error = voice->Open(path)) return error;
    *out = std::move(voice);
    return PLAYOUT_OK;
  }
};

}  // namespace

namespace adapters {

int StartEngine(int device, unsigned freq, std::unique_ptr<Engine>* out) {
  if (device == 0) return PLAYOUT_ERROR_NO_DEVICE;
  if (!al_install_system(ALLEGRO_VERSION_INT, nullptr) || !al_install_audio() ||
      !al_init_acodec_addon()) {
    return PLAYOUT_ERROR_DEVICE_OPEN;
  }
  ALLEGRO_VOICE* voice = al_create_voice(freq, ALLEGRO_AUDIO_DEPTH_INT16, ALLEGRO_CHANNEL_CONF_2);
  if (voice == nullptr) return PLAYOUT_ERROR_DEVICE_OPEN;
  mixer = al_create_mixer(freq, ALLEGRO_AUDIO_DEPTH_FLOAT32, ALLEGRO_CHANNEL_CONF_2);
  if (mixer == nullptr || !al_attach_mixer_to_voice(mixer, voice) || !al_set_default_mixer(mixer)) {
    if (mixer != nullptr) al_destroy_mixer(mixer);
    al_destroy_voice(voice);
    return PLAYOUT_ERROR_DEVICE_OPEN;
  }
  *out = std::make_unique<AllegroEngine>();
  return PLAYOUT_OK;
}

}  // namespace adapters
