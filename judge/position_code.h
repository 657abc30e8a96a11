// The judge's test file: samples that code their own position.
//
// Every frame has the same level in the left channel (kLevel) and, in the right, that level times
// a ratio that rises evenly from -kSpan at the first frame to +kSpan at the last. The ratio of
// right to left tells the frame's place in the file whatever the gain (a fade, a volume, a mix
// with silence), so a few heard frames give their position. The signal is a straight line in each
// channel, which a resampler passes unchanged away from the edges: at another sink rate the heard
// frames still decode, each heard frame then stepping the position by file rate / sink rate.
// Further channels, where the file has them, are silent, so that a server's mix down to stereo
// keeps the ratio.
//
// One frame decodes to within about 0.7 frames per second of file at full level (16-bit
// rounding), proportionally less exactly at lower levels; a run of frames decodes far better,
// every frame counting by its level.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace judge {

constexpr int kLevel = 30000;
constexpr double kSpan = 0.9;

// The right channel's ratio to the left at `index` of a file of `frames` frames.
double RatioAt(double index, int64_t frames);
// The left and right samples of frame `index`.
void EncodeFrame(int64_t index, int64_t frames, int16_t* left, int16_t* right);
// The position that a heard frame codes; NaN where the left channel is 0.
double DecodeFrame(double left, double right, int64_t frames);

// A run of heard stereo frames (interleaved left, right), each `step` file frames after the one
// before; the file position of its first frame, each frame weighted by its level; NaN when all
// are silent.
double DecodeRun(const int16_t* stereo, int64_t count, int64_t frames, double step);

struct FileShape {
  int rate = 44100;
  int channels = 2;
  int64_t frames = 44100;
};

// Writes the coded file as 16-bit PCM WAV; false, with a reason, on failure.
bool WriteCodedFile(const std::string& path, const FileShape& shape, std::string* error);

}  // namespace judge
