// When a recording of the sink was played, and what in it is sound: the pure half of the sound
// kit. A recording's pieces with their arrival times (Chunk), a program's lines with the times they
// were read (Line), the machine's stalls (Stall), and from these the sink's clock (SinkTimeline)
// and the passages of sound (FindPassages). No sound server here: the judge's verdicts, the sound
// tests and the bench read recordings with it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace soundkit {

using Clock = std::chrono::steady_clock;

constexpr int kSinkRate = 44100;
constexpr int kSinkChannels = 2;

// One line a program wrote, as read from its terminal.
struct Line {
  std::string text;  // without the line end
  Clock::time_point when;
};

// One piece of a recording of the sink, as the recorder received it.
struct Chunk {
  int64_t end_frame;       // frames recorded up to and including this piece
  Clock::time_point when;  // when it was handed to us (PipeWire: when its first frame played)
  bool starts_render;      // the first piece after a pause: the start of one render of the sink
};

// A passage of sound in a recording: frames [begin, end).
struct Passage {
  int64_t begin;
  int64_t end;
};

// A span of time: a stall of the machine, or any time between two moments.
struct Stall {
  Clock::time_point begin;
  Clock::time_point end;
};

// Whether two spans share a moment.
inline bool Overlap(const Stall& a, const Stall& b) {
  return a.begin < b.end && a.end > b.begin;
}

// How far PlayedAt may be from the sink's clock either way, and a line's time from the moment it
// was written (the reader of the pty runs at a real-time priority where it may): measured on the
// null sink, the hand-over is 0.05 to 0.15 ms.
constexpr std::chrono::microseconds kHeardUncertainty{250};

// The passages of a stereo recording: runs of frames that are not silent, split where at least
// `min_silence` silent frames (both channels 0) come between.
std::vector<Passage> FindPassages(const std::vector<int16_t>& samples, int64_t min_silence);

// When the chunk holding frame `frame - 1` (the last frame of a passage ending at `frame`)
// arrived; Clock::time_point::max() if it never did.
Clock::time_point ArrivalOf(const std::vector<Chunk>& chunks, int64_t frame);

// The origin the sink's clock takes from some readings of it (each a render's arrival less the
// frames before it, late by its hand-over): the earliest is the truest, but a render whose pieces
// came with a pause among them (the server or this machine interrupted) would count a later piece
// as a start and put the origin early by up to a block. So the earliest within 0.3 ms of the
// lowest tenth: one far below the rest, by more than the hand-over can vary, is not taken.
// `origins` must not be empty; their order does not matter.
Clock::time_point OriginOf(std::vector<Clock::time_point> origins);

// The sink's clock as a recording shows it. The first piece of each render arrives when the sink's
// clock starts to play its first frame (PulseAudio's null sink posts a whole render to its monitor
// at once; PipeWire's recorder stamps each piece with its cycle's time), so the render's first
// frame was played at the piece's arrival, less the hand-over. Around each frame asked about,
// OriginOf the renders' readings gives the clock; only a quarter of a second on each side is used,
// since the null sink's frame count runs a little fast (some 0.2 ms a second). Chunks that arrived
// before `settled` are left out (the sink renders ahead once while a new stream settles in). The
// method's own uncertainty is kHeardUncertainty.
class SinkTimeline {
 public:
  // `rate`: the recording's frames per second.
  SinkTimeline(const std::vector<Chunk>& chunks, Clock::time_point settled, int rate = kSinkRate);
  // When frame `frame` of the recording was played by the sink's clock; max() where the clock
  // cannot be read (no render yet).
  Clock::time_point PlayedAt(int64_t frame) const;
  // The spans in which the sink's renders reached the recorder `threshold` or more after the
  // sink's clock says they were played, each from that time to the render's arrival: the server,
  // or this machine, held the sink off. Its clock is not moved by that (PlayedAt takes the
  // earliest readings), but what the server tells its clients then is.
  std::vector<Stall> LateRenders(Clock::duration threshold) const;
  // How far each render's reading lies above the origin taken around it, in ms: how much the
  // hand-over varies.
  std::vector<double> ScatterMs() const;

 private:
  struct Start {
    int64_t frame;           // the render's first frame
    Clock::time_point when;  // when its first piece arrived
  };
  Clock::duration FramesToTime(int64_t frames) const;
  Clock::time_point OriginAround(int64_t frame) const;

  int rate_;
  std::vector<Start> starts_;
};

// The median and the largest of some values (0 for none).
double Median(std::vector<double> values);
double Largest(const std::vector<double>& values);
// A duration in milliseconds.
double Ms(Clock::duration d);

// Lowest, highest, median and the 95th percentile (nearest rank) of some values; all 0 for none.
struct Spread {
  size_t count = 0;
  double median = 0;
  double p95 = 0;
  double lowest = 0;
  double highest = 0;
};
Spread SpreadOf(std::vector<double> values);

}  // namespace soundkit
