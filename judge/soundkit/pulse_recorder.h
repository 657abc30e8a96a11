// A recorder of a PulseAudio server's null sink, through its monitor (used by MakeRecorder for a
// PulseAudio server, and by the bench for any source).
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "recorder.h"

struct pa_mainloop;
struct pa_context;
struct pa_stream;

namespace soundkit {

// How a recording tells when the sink played a frame: the null sink wakes when the block it
// rendered last has been played by its clock, renders the next block (the sink's latency B) and
// posts all of it to its monitor at once. So the *first* piece of each render arrives when its
// first frame starts to play (plus the hand-over to us, some tens of microseconds at a real-time
// priority); the later pieces of the same render arrive at the same moment but play up to B later.
// A render is told apart by the pause before it: its pieces come within microseconds of each
// other, renders at least half a millisecond apart.
//
// The fragment asked for bounds the sink's latency: a monitor stream that adjusts latency makes the
// sink render blocks of at most the fragment. It is set no shorter than the latency under test, so
// that the recorder does not change what it measures (a 1 ms fragment makes the sink wake every
// millisecond).
class PulseRecorder : public Recorder {
 public:
  PulseRecorder() = default;
  ~PulseRecorder() override;

  // Records the sink's monitor, then makes the sink drop what it rendered ahead (the null sink
  // otherwise runs up to 2 s ahead, unpaced).
  bool Start(const SoundServer& server, std::chrono::milliseconds fragment = kFragment,
             int rate = kSinkRate) override;
  // Connects to `address` (empty: the default server) and records `source`; the caller drops what
  // the sink rendered ahead. Returns once the first piece has arrived.
  bool StartAt(const std::string& address, const std::string& source,
               std::chrono::milliseconds fragment = kFragment, int rate = kSinkRate);
  void Stop() override;

  std::vector<int16_t> Samples() const override;
  std::vector<Chunk> Chunks() const override;
  std::vector<Passage> Holes() const override;
  bool failed() const override { return failed_.load(); }
  std::string ReadError() const override;
  bool realtime() const override { return realtime_.load(); }

 private:
  // The recording thread: connects, records until stopped or the server fails, and disconnects.
  void Run();
  // Runs the connected context's loop; returns when stopped or on a failure.
  void Record(pa_mainloop* loop, pa_context* context);
  // Opens the record stream on the ready context; null on a failure.
  pa_stream* OpenStream(pa_context* context);
  // Takes every piece that has come, each stamped on its arrival.
  void TakeReadable(pa_stream* stream);
  // Notes why recording ended, and wakes a Start that waits.
  void Fail(const std::string& why);

  std::thread thread_;
  std::string address_;
  std::string source_;
  std::chrono::milliseconds fragment_{kFragment};
  int rate_ = kSinkRate;
  void* loop_ = nullptr;  // the pa_mainloop, while the thread runs
  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  std::atomic<bool> realtime_{false};
  Clock::time_point last_arrival_{};  // the recording thread's own
  mutable std::mutex data_lock_;      // guards loop_, samples_, chunks_, read_error_ and started_
  std::condition_variable started_changed_;
  int started_ = 0;  // 1 once the first piece is in, -1 when connecting failed
  std::vector<int16_t> samples_;
  std::vector<Chunk> chunks_;
  std::vector<Passage> holes_;
  std::string read_error_;
};

}  // namespace soundkit
