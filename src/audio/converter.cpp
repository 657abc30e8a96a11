/*
 * Pulls frames from a decoder and hands them out as 16-bit stereo at the output rate. Produce has
 * two paths: at equal rates it reads and maps straight into the caller's buffer; otherwise it asks
 * libsamplerate for output, which calls back through SupplyResampler and PullStereo whenever it
 * needs input. The decoder is lent for one Produce call only, but the resampler keeps input
 * between calls, so Reset must follow a move of the source's position.
 */
#include "audio/converter.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "audio/playout.h"

namespace playout {

namespace {
constexpr uint64_t kChunkFrames = 512;  // source frames read at a time
}

int Converter::Create(unsigned in_rate, unsigned in_channels, unsigned out_rate,
                      std::unique_ptr<Converter>* out) {
  std::unique_ptr<Converter> c(new (std::nothrow) Converter(in_rate, in_channels, out_rate));
  if (!c) return PLAYOUT_ERROR_MEMORY;
  if (in_rate != out_rate) {
    int error = 0;
    // Channels are mapped before resampling, hence 2 here whatever the source has. The callback
    // keeps the raw pointer, which stays valid when `c` is moved to the caller because the object
    // itself does not move.
    c->resampler_ =
        src_callback_new(&Converter::SupplyResampler, SRC_SINC_MEDIUM_QUALITY, 2, &error, c.get());
    if (c->resampler_ == nullptr) return PLAYOUT_ERROR_MEMORY;
    if (!src_is_valid_ratio(c->ratio_)) return PLAYOUT_ERROR_FILE_FORMAT;
  }
  *out = std::move(c);
  return PLAYOUT_OK;
}

Converter::Converter(unsigned in_rate, unsigned in_channels, unsigned out_rate)
    : in_channels_(in_channels),
      ratio_(static_cast<double>(out_rate) / in_rate),
      input_(kChunkFrames * in_channels),
      mapped_(kChunkFrames * 2),
      stereo_(kChunkFrames * 2),
      stereo_out_(kChunkFrames * 2) {}

Converter::~Converter() {
  if (resampler_) src_delete(resampler_);
}

void Converter::Reset() {
  if (resampler_) src_reset(resampler_);
}

void Converter::MapToStereo(const int16_t* in, uint64_t frames, int16_t* out) const {
  const unsigned c = in_channels_;
  if (c == 2) {
    std::copy(in, in + frames * 2, out);
    return;
  }
  if (c == 1) {
    for (uint64_t i = 0; i < frames; ++i) out[2 * i] = out[2 * i + 1] = in[i];
    return;
  }
  // Extra channels count half; dividing by the total weight keeps the sum within full scale.
  const double weight = 1.0 + 0.5 * (c - 2);
  for (uint64_t i = 0; i < frames; ++i) {
    const int16_t* f = in + i * c;
    double shared = 0;
    for (unsigned ch = 2; ch < c; ++ch) shared += 0.5 * f[ch];
    // With six channels the weight is 3: all at 32767 give (32767 + 4 * 0.5 * 32767) / 3 = 32767.
    out[2 * i] = static_cast<int16_t>(std::lround((f[0] + shared) / weight));
    out[2 * i + 1] = static_cast<int16_t>(std::lround((f[1] + shared) / weight));
  }
}

uint64_t Converter::PullStereo(Decoder& source, uint64_t frames) {
  // The cap keeps the read within the buffers, which hold kChunkFrames frames each.
  const uint64_t got = source.Read(input_.data(), std::min(frames, kChunkFrames));
  MapToStereo(input_.data(), got, mapped_.data());
  src_short_to_float_array(mapped_.data(), stereo_.data(), static_cast<int>(got * 2));
  return got;
}

long Converter::SupplyResampler(void* self, float** data) {
  auto* c = static_cast<Converter*>(self);
  *data = c->stereo_.data();
  // A return of 0 tells libsamplerate that the input has ended; it then gives out what it still
  // holds.
  return static_cast<long>(c->PullStereo(*c->source_, kChunkFrames));
}

uint64_t Converter::Produce(Decoder& source, int16_t* out, uint64_t frames) {
  uint64_t done = 0;
  if (resampler_ == nullptr) {
    while (done < frames) {
      const uint64_t want = std::min(frames - done, kChunkFrames);
      const uint64_t got = source.Read(input_.data(), want);
      MapToStereo(input_.data(), got, out + done * 2);
      done += got;
      // A short read means the source has ended, so it is not asked again.
      if (got < want) break;
    }
    return done;
  }
  // The callback receives only the converter, so the decoder has to reach it through this member.
  source_ = &source;
  while (done < frames) {
    const long want = static_cast<long>(std::min(frames - done, kChunkFrames));
    const long got = src_callback_read(resampler_, ratio_, want, stereo_out_.data());
    if (got <= 0) break;
    src_float_to_short_array(stereo_out_.data(), out + done * 2, static_cast<int>(got * 2));
    done += static_cast<uint64_t>(got);
  }
  source_ = nullptr;
  return done;
}

}  // namespace playout
