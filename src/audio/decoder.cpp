/*
 * Opens a sound file through libsndfile and reads it as interleaved 16-bit samples. Decoder::Open
 * stacks three layers: a SourceFile, a BufferedSource that caches its bytes, and an SNDFILE that
 * reaches those bytes through the callbacks. Decoder::Read then takes shorts directly, or converts
 * float and double data chunk by chunk. Each layer uses the one below until it is closed, which
 * fixes the order of destruction.
 */
#include "audio/decoder.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "audio/playout.h"

namespace playout {

namespace {

constexpr uint64_t kFloatChunkFrames = 256;  // float frames converted at a time

// Maps 0.5 to 16384 and -1.0 to -32768; 1.0 scales to 32768, one too many for 16 bits, and is
// clamped to 32767. NaN is caught first because clamping would let it through to lrint, whose
// result for it is unspecified.
int16_t FloatToSample(float value) {
  const float scaled = value * 32768.0f;
  if (std::isnan(scaled)) return 0;
  return static_cast<int16_t>(std::lrint(std::clamp(scaled, -32768.0f, 32767.0f)));
}

// The number of frames in a file whose header does not say (a FLAC written as a stream has no
// total), by reading it through; the file is back at its start afterwards. -1 if it cannot be.
sf_count_t CountFrames(SNDFILE* file, int channels) {
  std::vector<short> chunk(static_cast<size_t>(channels) * 1024);
  sf_count_t total = 0;
  for (;;) {
    const sf_count_t n = sf_readf_short(file, chunk.data(), 1024);
    if (n <= 0) break;
    total += n;
  }
  // Without the return to frame 0 the first Read would start at the end, so a failed seek makes
  // the count useless as well.
  return sf_seek(file, 0, SEEK_SET) == 0 ? total : -1;
}

}  // namespace

BufferedSource::BufferedSource(std::unique_ptr<SourceFile> file) : file_(std::move(file)) {}

SF_VIRTUAL_IO* BufferedSource::Callbacks() {
  // One table serves every source: the lambdas capture nothing and find their object through
  // `self`, the pointer given to sf_open_virtual.
  static SF_VIRTUAL_IO callbacks = {
      [](void* self) -> sf_count_t { return static_cast<BufferedSource*>(self)->file_->Size(); },
      [](sf_count_t offset, int whence, void* self) {
        return static_cast<BufferedSource*>(self)->Seek(offset, whence);
      },
      [](void* data, sf_count_t count, void* self) {
        return static_cast<BufferedSource*>(self)->Read(data, count);
      },
      [](const void*, sf_count_t, void*) -> sf_count_t { return 0; },  // opened for reading
      [](void* self) -> sf_count_t { return static_cast<BufferedSource*>(self)->position_; },
  };
  return &callbacks;
}

sf_count_t BufferedSource::Read(void* data, sf_count_t count) {
  auto* out = static_cast<unsigned char*>(data);
  sf_count_t done = 0;
  bool reached_end = false;  // a fill in this call came back short: the file ends there for now
  while (done < count) {
    // The buffer holds the bytes from buffer_start_ on, and position_ moves independently of it.
    // After a seek the buffer is still used if the new position falls inside; otherwise the loop
    // refills it there.
    const int64_t in_buffer = position_ - buffer_start_;
    if (in_buffer >= 0 && in_buffer < buffer_length_) {
      const int64_t n = std::min<int64_t>(buffer_length_ - in_buffer, count - done);
      std::memcpy(out + done, buffer_ + in_buffer, static_cast<size_t>(n));
      position_ += n;
      done += n;
      continue;
    }
    // Saves a second read at the end once the short fill has been copied out. The flag lasts for
    // this call only, so a later call asks the file again.
    if (reached_end) break;
    if (count - done >= kBufferBytes) {
      // A long read goes straight to the caller's memory.
      const int64_t n = file_->ReadAt(out + done, count - done, position_);
      if (n < 0) failed_ = true;
      if (n > 0) {
        position_ += n;
        done += n;
      }
      break;
    }
    const int64_t n = file_->ReadAt(buffer_, kBufferBytes, position_);
    buffer_start_ = position_;
    // A failed or empty read leaves a length of 0, so that whatever is in the buffer is never
    // taken for file data.
    buffer_length_ = std::max<int64_t>(n, 0);
    if (n < 0) failed_ = true;
    if (n <= 0) break;
    reached_end = n < kBufferBytes;
  }
  return done;
}

sf_count_t BufferedSource::Seek(sf_count_t offset, int whence) {
  int64_t base = 0;
  if (whence == SEEK_CUR) {
    base = position_;
  } else if (whence == SEEK_END) {
    base = file_->Size();
    if (base < 0) return -1;
  } else if (whence != SEEK_SET) {
    return -1;
  }
  // Tests the upper bound by subtraction, since adding first could overflow. A position past the
  // end is allowed, and a refused seek leaves position_ as it was.
  if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0) return -1;
  position_ = base + offset;
  return position_;
}

int Decoder::Open(const char* path, std::unique_ptr<Decoder>* out) {
  std::unique_ptr<SourceFile> file;
  if (const int error = SourceFile::Open(path, &file)) return error;
  std::unique_ptr<BufferedSource> source(new (std::nothrow) BufferedSource(std::move(file)));
  if (!source) return PLAYOUT_ERROR_MEMORY;

  SF_INFO info{};
  // libsndfile keeps the raw source pointer, so the BufferedSource must outlive `sf`; moving the
  // unique_ptr into the Decoder later does not change its address.
  SNDFILE* sf = sf_open_virtual(BufferedSource::Callbacks(), SFM_READ, &info, source.get());
  if (sf == nullptr) {
    // A null result alone does not say why: failed() separates a file that could not be read from
    // one whose format was not accepted.
    return source->failed() ? PLAYOUT_ERROR_FILE_READ : PLAYOUT_ERROR_FILE_FORMAT;
  }
  if (info.channels <= 0 || info.samplerate <= 0 || info.frames < 0) {
    // Until a Decoder owns it, the handle must be closed by hand on every way out.
    sf_close(sf);
    return PLAYOUT_ERROR_FILE_FORMAT;
  }
  // SF_COUNT_MAX is libsndfile's mark for an unknown length.
  if (info.frames == SF_COUNT_MAX) info.frames = CountFrames(sf, info.channels);
  // The length in bytes must fit the signed 64-bit count that callers print.
  if (info.frames < 0 || static_cast<uint64_t>(info.frames) >
                             static_cast<uint64_t>(INT64_MAX) / (2u * info.channels)) {
    sf_close(sf);
    // A negative header count was refused above, so here it can only be the -1 of CountFrames. A
    // frame takes 2 bytes per channel, so stereo is limited to INT64_MAX / 4 frames.
    return info.frames < 0 ? PLAYOUT_ERROR_FILE_READ : PLAYOUT_ERROR_FILE_FORMAT;
  }
  // Float data is read as full-scale 16-bit samples, not as raw numbers.
  sf_command(sf, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
  sf_command(sf, SFC_SET_NORM_DOUBLE, nullptr, SF_TRUE);
  out->reset(new (std::nothrow) Decoder(std::move(source), sf, info));
  if (!*out) {
    sf_close(sf);
    return PLAYOUT_ERROR_MEMORY;
  }
  return PLAYOUT_OK;
}

Decoder::Decoder(std::unique_ptr<BufferedSource> source, SNDFILE* file, const SF_INFO& info)
    : source_(std::move(source)),
      file_(file),
      rate_(static_cast<unsigned>(info.samplerate)),
      channels_(static_cast<unsigned>(info.channels)),
      frames_(static_cast<uint64_t>(info.frames)),
      float_data_((info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT ||
                  (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_DOUBLE) {
  if (float_data_) float_chunk_.resize(kFloatChunkFrames * channels_);
}

Decoder::~Decoder() {
  sf_close(file_);  // before source_, which it reads
}

uint64_t Decoder::Read(int16_t* out, uint64_t count) {
  // `count` is in frames, so `out` must have room for count * channels_ samples.
  if (!float_data_) {
    const sf_count_t n = sf_readf_short(file_, out, static_cast<sf_count_t>(count));
    const uint64_t got = n > 0 ? static_cast<uint64_t>(n) : 0;
    position_ += got;
    return got;
  }
  uint64_t got = 0;
  while (got < count) {
    // A request for 600 frames is read as 256, 256 and 88, the size of float_chunk_ being the
    // limit.
    const uint64_t want = std::min(count - got, kFloatChunkFrames);
    const sf_count_t n = sf_readf_float(file_, float_chunk_.data(), static_cast<sf_count_t>(want));
    if (n <= 0) break;
    const size_t samples = static_cast<size_t>(n) * channels_;
    std::transform(float_chunk_.begin(), float_chunk_.begin() + samples, out + got * channels_,
                   FloatToSample);
    got += static_cast<uint64_t>(n);
    if (static_cast<uint64_t>(n) < want) break;
  }
  position_ += got;
  return got;
}

bool Decoder::Seek(uint64_t frame) {
  // On failure position_ keeps its old value.
  if (sf_seek(file_, static_cast<sf_count_t>(frame), SEEK_SET) < 0) return false;
  position_ = frame;
  return true;
}

}  // namespace playout
