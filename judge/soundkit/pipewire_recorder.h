// A recorder of a PipeWire sink that times every frame by the graph's own clock (used by
// MakeRecorder for a PipeWire server; see recorder.h).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "recorder.h"

struct pw_thread_loop;
struct pw_context;
struct pw_core;
struct pw_stream;

namespace soundkit {

// Captures the monitor of a PipeWire sink with a stream that the graph runs in its real-time data
// thread, and notes for each buffer the graph clock it was read with (the cycle's time, and the
// sink's position in frames then).
//
// How a recording tells when the sink played a frame: a null sink's timer wakes the graph at the
// scheduled CLOCK_MONOTONIC time of each cycle and gives that time as the cycle's clock, so a frame
// the sink takes in a cycle is played at the cycle's time plus its place in the cycle, exactly. The
// monitor is read at the start of a cycle and so holds what the sink took in an earlier one: how
// many frames earlier is found once, at the start. A playback stream of the recorder's own writes a
// known pattern, which the graph's timing report (pw_time: now, delay, queued, buffered) says the
// sink takes at a known time; the time of the cycle and the frame where the recording finds it
// give the distance (one quantum on PipeWire 0.3: the monitor is read before the cycle's streams
// have run). Each recorded piece then carries the time its first frame was played, from the fixed
// distance between the graph's positions and the recording's, whichever call took it. Frames the
// graph dropped while the recorder's thread was held off are filled with silence and reported as
// holes.
class GraphRecorder : public Recorder {
 public:
  GraphRecorder();
  // One already calibrated, with no server: fed by Take, for tests of how buffers are placed.
  GraphRecorder(int rate, int64_t monitor_distance);
  ~GraphRecorder() override;

  // Records the server's null sink (`fragment` plays no part: the graph's quantum is fixed).
  bool Start(const SoundServer& server, std::chrono::milliseconds fragment = kFragment,
             int rate = kSinkRate) override;
  // Connects to the server at `socket` (its pipewire-0), records the monitor of the sink named
  // `sink` at `rate` (the graph's own rate: nothing may be resampled) and finds the monitor's
  // distance. Returns once recording has begun; false, with a reason in error(), on failure.
  bool StartAt(const std::string& socket, const std::string& sink, int rate);
  void Stop() override;

  std::vector<int16_t> Samples() const override;
  // Every piece starts a render: its `when` is when its first frame was played.
  std::vector<Chunk> Chunks() const override;
  std::vector<Passage> Holes() const override;
  bool failed() const override { return failed_.load(); }
  std::string ReadError() const override;
  // Whether the graph's data thread that records runs at a real-time priority.
  bool realtime() const override { return realtime_.load(); }
  // Frames from a recorded frame's time by its cycle to the time the sink took it.
  int64_t monitor_distance() const { return distance_; }

  // What the data thread does with the buffers (stereo frames; nullptr: lost) taken in one call
  // once calibrated, the cycle's report being (`ticks`, `now_ns`).
  void Take(const std::vector<std::pair<const int16_t*, int64_t>>& buffers, uint64_t ticks,
            int64_t now_ns);

 private:
  struct Listeners;

  // The callbacks of the core and of both streams.
  void SetUpListeners();
  // Connects to the server and both streams to the sink, with the loop locked; false on a failure.
  bool ConnectStreams(const std::string& socket, const std::string& sink, int rate);
  // Waits until the monitor's distance is known and ends the pattern stream; false on a failure.
  bool AwaitCalibration();

  // Called by the graph, in its data thread.
  void OnCapture();
  void OnPattern();
  // Called by the graph, in its loop thread.
  void OnFailure(const std::string& why);
  // Whether the pattern is found in a buffer, and at which frame.
  static int64_t FindPattern(const int16_t* samples, int64_t frames);
  void Append(const int16_t* samples, int64_t frames);
  // Gives the pieces taken in this call (from `call_begin` on; none is a call too) their times,
  // by the cycle's report.
  void Place(uint64_t ticks, int64_t now_ns, int64_t call_begin);

  int rate_ = 0;
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* capture_ = nullptr;
  pw_stream* pattern_ = nullptr;
  std::unique_ptr<Listeners> listeners_;  // outlives the streams
  std::atomic<bool> failed_{false};
  std::atomic<bool> realtime_{false};
  int64_t distance_ = 0;

  mutable std::mutex data_lock_;     // guards everything below
  std::condition_variable changed_;  // calibrated, or failed
  std::string read_error_;
  // Finding the distance: the pattern goes out once the capture runs, again if it was not heard
  // whole (another stream played at the same time) within kPatternWait cycles.
  int64_t captured_buffers_ = 0;
  int64_t pattern_sent_at_ = -1;  // the capture buffer count when the pattern went out
  int64_t pattern_ns_ = -1;       // when the sink takes its first frame
  bool calibrated_ = false;
  std::vector<int16_t> samples_;
  std::vector<Recorder::Chunk> chunks_;
  std::vector<Passage> holes_;
  // Placing the buffers on the graph's clock (see Place).
  bool placed_ = false;
  int64_t baseline_ = 0;          // frames from the report's position to the recording's
  int64_t last_call_ticks_ = -1;  // the report's position at the last call (-1: none yet)
  int64_t missed_ = 0;            // frames lost before missed_at_, if the next call agrees
  int64_t missed_at_ = 0;
};

}  // namespace soundkit
