/*
 * Codes each frame's place in the file as a ratio of right to left, and turns recorded frames back
 * into places. WriteCodedFile fills the file through EncodeFrame, which takes its ratio from
 * RatioAt. DecodeFrame inverts that line, and DecodeRun averages its answers, so both directions
 * must share kSpan and the same last frame.
 */
#include "position_code.h"

#include <sndfile.h>

#include <cmath>
#include <limits>

namespace judge {

double RatioAt(double index, int64_t frames) {
  // A one-frame file divides by 1 rather than 0 and gets the ratio -kSpan.
  const double last = frames > 1 ? static_cast<double>(frames - 1) : 1.0;
  return -kSpan + 2 * kSpan * index / last;
}

void EncodeFrame(int64_t index, int64_t frames, int16_t* left, int16_t* right) {
  *left = static_cast<int16_t>(kLevel);
  *right = static_cast<int16_t>(std::lround(kLevel * RatioAt(static_cast<double>(index), frames)));
}

double DecodeFrame(double left, double right, int64_t frames) {
  if (left == 0) return std::numeric_limits<double>::quiet_NaN();
  const double last = frames > 1 ? static_cast<double>(frames - 1) : 1.0;
  // At half gain, left 15000 and right 0 give 0.9 / 1.8, the middle of the file.
  return (right / left + kSpan) / (2 * kSpan) * last;
}

double DecodeRun(const int16_t* stereo, int64_t count, int64_t frames, double step) {
  // Each frame's decoded position, less its step from the first, estimates the first's; a frame's
  // error shrinks with its level, so each counts by its level squared.
  double sum = 0;
  double weights = 0;
  for (int64_t k = 0; k < count; ++k) {
    const double left = stereo[2 * k];
    if (left <= 0) continue;  // silent, or not this file's sound
    const double weight = left * left;
    sum += weight * (DecodeFrame(left, stereo[2 * k + 1], frames) - step * static_cast<double>(k));
    weights += weight;
  }
  return weights > 0 ? sum / weights : std::numeric_limits<double>::quiet_NaN();
}

bool WriteCodedFile(const std::string& path, const FileShape& shape, std::string* error) {
  SF_INFO info{};
  info.samplerate = shape.rate;
  info.channels = shape.channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) {
    *error = "cannot write " + path + ": " + sf_strerror(nullptr);
    return false;
  }
  // Channels past the second keep this zero; the shape needs at least two, as the loop writes
  // both.
  std::vector<int16_t> frame(static_cast<size_t>(shape.channels), 0);
  bool written = true;
  for (int64_t i = 0; i < shape.frames && written; ++i) {
    EncodeFrame(i, shape.frames, &frame[0], &frame[1]);
    written = sf_writef_short(file, frame.data(), 1) == 1;
  }
  // The handle's error text must be read before sf_close frees it.
  if (!written) *error = "cannot write " + path + ": " + sf_strerror(file);
  sf_close(file);
  return written;
}

}  // namespace judge
