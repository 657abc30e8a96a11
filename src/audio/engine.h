// The engine: the stream table, the output device and the mixer thread that plays the streams and
// calls their syncs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "audio/converter.h"
#include "audio/decoder.h"
#include "audio/output.h"
#include "audio/platform/alarm.h"
#include "audio/playout.h"

namespace playout {

struct Sync {
  HSYNC handle;
  SYNCPROC* proc;
  void* user;
};

// One open file being played. All fields are guarded by Engine::streams_lock_.
struct Stream {
  std::unique_ptr<Decoder> decoder;
  std::unique_ptr<Converter> converter;
  bool playing = false;
  // The converter has produced all of the data; end_frame is then the mixer frame index just
  // after the stream's last frame, and playback has ended once the device has played that far.
  bool drained = false;
  int64_t end_frame = 0;
  std::vector<Sync> syncs;

  uint64_t bytes_per_frame() const { return 2ull * decoder->channels(); }
};

class Engine {
 public:
  // Starts the engine behind the C interface, its device opened by OpenOutput (devices.h), or by
  // `opener`; PLAYOUT_OK or an error code. That engine is never shut down: it lives until the
  // process ends.
  static int Start(int device, unsigned rate);
  static int Start(int device, unsigned rate, OutputOpener opener);
  // The running engine, or null before a successful Start.
  static Engine* Get();

  // An engine of its own (Start makes one): opens the device through `opener`, which also
  // reopens it after a loss, and starts the mixer thread. PLAYOUT_OK with *out set, or an error
  // code.
  static int Create(int device, unsigned rate, OutputOpener opener, std::unique_ptr<Engine>* out);
  // Stops the mixer thread, after a sync callback that runs now has returned.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Each returns PLAYOUT_OK or an error code.
  int CreateStream(const char* path, HSTREAM* out);
  int FreeStream(HSTREAM handle);
  int SecondsToBytes(HSTREAM handle, double seconds, uint64_t* out);
  int SetPosition(HSTREAM handle, uint64_t bytes);
  int GetLength(HSTREAM handle, uint64_t* out);
  int SetSync(HSTREAM handle, DWORD type, SYNCPROC* proc, void* user, HSYNC* out);
  int Play(HSTREAM handle, bool restart);
  int IsActive(HSTREAM handle, DWORD* out);

 private:
  struct SyncCall {
    HSTREAM stream;
    Sync sync;
  };

  Engine(int device, unsigned rate, OutputOpener opener, std::unique_ptr<Output> output);
  Stream* Find(HSTREAM handle);
  void Wake();

  // The mixer thread and its steps; all but RunMixer are called with streams_lock_ held, on the
  // mixer thread, and MixAndWrite, PlayedFrames and NextWake also by Play on an output that
  // CanIdle().
  void RunMixer();
  bool AnyToMix() const;
  bool AnyPlaying() const;
  void MixAndWrite();
  int64_t PlayedFrames();
  void CollectEnded(int64_t played, std::vector<SyncCall>* calls);
  void CallSyncs(std::unique_lock<std::mutex>& lock, std::vector<SyncCall>* calls);
  void HandleOutputFailure();
  std::chrono::steady_clock::time_point NextWake(int64_t played);

  const int device_;
  const unsigned rate_;
  const OutputOpener opener_;  // called by the mixer thread only, after Create

  // Guards the stream table, every Stream and the fields below. Lock order: this, then an
  // output's own lock (PulseOutput's state lock): every Output function is called with this held,
  // and no output takes it. Start's lock comes before both.
  std::mutex streams_lock_;
  Alarm mixer_alarm_;                      // rung when the mixer must look again at once
  std::condition_variable callback_done_;  // a sync callback has returned
  std::condition_variable mixer_set_up_;   // the mixer thread has set itself up (see Start)
  bool mixer_running_ = false;
  bool stopping_ = false;  // the mixer thread is to return (see ~Engine)
  std::unordered_map<HSTREAM, std::unique_ptr<Stream>> streams_;
  uint32_t last_stream_ = 0;  // handles count up and are never reused
  uint32_t last_sync_ = 0;
  HSTREAM calling_stream_ = 0;  // the stream whose sync callback runs now, or 0
  std::thread mixer_;
  std::thread::id mixer_id_;

  // Guarded by streams_lock_ too: used by the mixer thread, and by Play (see above).
  std::unique_ptr<Output> output_;
  std::unique_ptr<Output> lost_output_;  // failed, kept until the mixer has left its Wait
  bool output_lost_ = false;             // playing on the clock while the device is reopened
  bool output_idle_ = true;              // told Idle() and nothing written since
  bool cut_short_ = false;  // a stream was freed while it played, nothing written since
  std::chrono::steady_clock::time_point next_reopen_;
  int64_t written_ = 0;  // frames written to the output since the start
  std::vector<int32_t> mix_;
  std::vector<int16_t> scratch_;
  std::vector<int16_t> out_;
};

}  // namespace playout
