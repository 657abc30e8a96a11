// The ten functions on libmpv 0.35, as a program that plays a sound file through it does.
//
// A stream is an mpv player of its own (mpv_create, mpv_initialize: no video, no config files,
// no terminal, idle once a file ends), with a thread of the adapter's that waits on its events
// (mpv_wait_event), the event loop every libmpv program runs. BASS_ChannelPlay loads the file
// (loadfile, replacing what played) with the per-file option start=<seconds> of the cue frame:
// mpv's own exact seek there, which cuts the decoded audio at that time; the time is a quarter of
// a frame past the frame's, since mpv cuts at the whole number of frames before the time, so that
// floating-point error cannot make it keep the frame before. The end is MPV_EVENT_END_FILE with
// reason MPV_END_FILE_REASON_EOF of the entry that play loaded, which mpv sends once its audio
// output has played the file out; the sync callbacks run on the event thread. Other ends (a stop,
// an error) are no end of the stream: it is no longer playing, and no sync comes. libmpv may be
// called from its event loop, so engine calls work from inside a callback.
//
// Devices: 1 and -1 mpv's own choice of audio output, the first of its ao list that opens, as
// a user gets it: "pulse" on a PulseAudio server, "pipewire" (mpv's own PipeWire client, ahead
// of pulse in the list) on a PipeWire server. Its ao=null keeps no time as the end goes: mpv ends
// a file once that output's buffer (0.2 s) has taken the last sample, so a 1 s file ends 0.6 to
// 0.8 s after its start; device 0 is NO_DEVICE. BASS_Init's freq is not imposed: mpv opens the
// output at the file's rate where it can.
//
// Errors: BASS_Init: device 0: NO_DEVICE; mpv_create or mpv_initialize fails: DEVICE_OPEN.
// BASS_StreamCreateFile: a file that is missing, unreadable, not regular or not audio as libsndfile
// reads it, as playout says; no player or no event thread: MEMORY. BASS_ChannelPlay: loadfile
// refused: UNKNOWN. mpv writes nothing of its own (terminal=no).
#include <mpv/client.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "kit/adapter.h"

namespace {

// A player with mpv's options for a sound without a picture or a terminal, or null.
mpv_handle* NewPlayer() {
  mpv_handle* player = mpv_create();
  if (player == nullptr) return nullptr;
  bool set = mpv_set_option_string(player, "terminal", "no") >= 0 &&
             mpv_set_option_string(player, "config", "no") >= 0 &&
             mpv_set_option_string(player, "video", "no") >= 0 &&
             mpv_set_option_string(player, "idle", "yes") >= 0;
  if (!set || mpv_initialize(player) < 0) {
    mpv_terminate_destroy(player);
    return nullptr;
  }
  return player;
}

class MpvVoice : public adapters::Voice {
 public:
  MpvVoice(HSTREAM handle, std::string path, unsigned rate, mpv_handle* player)
      : handle_(handle), path_(std::move(path)), rate_(rate), player_(player) {}

  ~MpvVoice() override {
    if (events_.joinable()) {
      stopping_.store(true);
      mpv_wakeup(player_);
      events_.join();
    }
    mpv_terminate_destroy(player_);
  }

  int StartEvents() {
    try {
      events_ = std::thread(&MpvVoice::RunEvents, this);
    } catch (const std::system_error&) {
      return PLAYOUT_ERROR_MEMORY;
    }
    return PLAYOUT_OK;
  }

  int Cue(uint64_t /*frame*/) override {
    // Taken at the next play, which loads the file from there.
    return PLAYOUT_OK;
  }

  int Play(uint64_t frame) override {
    char options[64];
    std::snprintf(options, sizeof options, "start=%.17g",
                  frame == 0 ? 0.0 : (static_cast<double>(frame) + 0.25) / rate_);
    const char* command[] = {"loadfile", path_.c_str(), "replace", options, nullptr};
    mpv_node result;
    playing_entry_.store(0);
    if (mpv_command_ret(player_, command, &result) < 0) return PLAYOUT_ERROR_UNKNOWN;
    playing_entry_.store(EntryId(result));
    mpv_free_node_contents(&result);
    return PLAYOUT_OK;
  }

  bool Active() override { return playing_entry_.load() != 0; }

 private:
  // The playlist entry that loadfile reports having made, or 0.
  static int64_t EntryId(const mpv_node& result) {
    if (result.format != MPV_FORMAT_NODE_MAP) return 0;
    for (int i = 0; i < result.u.list->num; ++i) {
      const mpv_node& value = result.u.list->values[i];
      if (std::strcmp(result.u.list->keys[i], "playlist_entry_id") == 0 &&
          value.format == MPV_FORMAT_INT64) {
        return value.u.int64;
      }
    }
    return 0;
  }

  // The adapter's event loop: the thread that libmpv's users wait on.
  void RunEvents() {
    while (!stopping_.load()) {
      const mpv_event* event = mpv_wait_event(player_, -1);
      if (event->event_id != MPV_EVENT_END_FILE) continue;
      const auto* end = static_cast<const mpv_event_end_file*>(event->data);
      int64_t entry = end->playlist_entry_id;
      // Only the end of the latest play's entry: a replaced entry's end comes late.
      if (!playing_entry_.compare_exchange_strong(entry, 0)) continue;
      if (end->reason == MPV_END_FILE_REASON_EOF) adapters::Ended(handle_);
    }
  }

  const HSTREAM handle_;
  const std::string path_;
  const unsigned rate_;
  mpv_handle* const player_;
  // The entry of the latest play until its file has ended, else 0. Play stores it once loadfile
  // returns, which is before mpv's core loop has begun to open the entry, so its end comes later.
  std::atomic<int64_t> playing_entry_{0};
  std::atomic<bool> stopping_{false};
  std::thread events_;
};

class MpvEngine : public adapters::Engine {
 public:
  int CreateVoice(HSTREAM handle, const char* path, playout::Decoder& decoder,
                  std::unique_ptr<adapters::Voice>* out) override {
    mpv_handle* player = NewPlayer();
    if (player == nullptr) return PLAYOUT_ERROR_MEMORY;
    auto voice = std::make_unique<MpvVoice>(handle, path, decoder.rate(), player);
    if (const int error = voice->StartEvents()) return error;
    *out = std::move(voice);
    return PLAYOUT_OK;
  }
};

}  // namespace

namespace adapters {

int StartEngine(int device, unsigned /*freq*/, std::unique_ptr<Engine>* out) {
  if (device == 0) return PLAYOUT_ERROR_NO_DEVICE;
  // A player must start now, as a device does at BASS_Init; mpv opens its output per file.
  mpv_handle* player = NewPlayer();
  if (player == nullptr) return PLAYOUT_ERROR_DEVICE_OPEN;
  mpv_terminate_destroy(player);
  *out = std::make_unique<MpvEngine>();
  return PLAYOUT_OK;
}

}  // namespace adapters
