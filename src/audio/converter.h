// Turns a decoder's frames into the output's format: stereo 16-bit at the output rate. Mono is
// played on both channels; more than two channels are mixed down (channel 0 left, channel 1 right,
// every further channel into both at half weight, scaled so that full scale cannot clip). At equal
// rates the samples pass unchanged; other rates go through libsamplerate.
#pragma once

#include <samplerate.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "audio/decoder.h"

namespace playout {

class Converter {
 public:
  // PLAYOUT_OK or an error code.
  static int Create(unsigned in_rate, unsigned in_channels, unsigned out_rate,
                    std::unique_ptr<Converter>* out);
  ~Converter();
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // Writes up to `frames` stereo frames to `out`, reading from `source` as needed. Fewer frames
  // than asked means that the source has ended and everything it gave has been produced.
  uint64_t Produce(Decoder& source, int16_t* out, uint64_t frames);
  // Forgets buffered input, after the source's position was moved.
  void Reset();

 private:
  Converter(unsigned in_rate, unsigned in_channels, unsigned out_rate);
  // Reads up to `frames` source frames and maps them to stereo floats in `stereo_`.
  uint64_t PullStereo(Decoder& source, uint64_t frames);
  static long SupplyResampler(void* self, float** data);
  void MapToStereo(const int16_t* in, uint64_t frames, int16_t* out) const;

  unsigned in_channels_;
  double ratio_;                    // output rate / input rate
  SRC_STATE* resampler_ = nullptr;  // null when the rates are equal
  Decoder* source_ = nullptr;       // the decoder that SupplyResampler reads, during Produce
  std::vector<int16_t> input_;      // one chunk of source frames
  std::vector<int16_t> mapped_;
  std::vector<float> stereo_;      // resampler input
  std::vector<float> stereo_out_;  // resampler output
};

}  // namespace playout
