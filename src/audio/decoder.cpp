#include "audio/decoder.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <vector>

#include "audio/playout.h"

namespace playout {

namespace {

constexpr uint64_t kFloatChunkFrames = 256;  // float frames converted at a time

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
  return sf_seek(file, 0, SEEK_SET) == 0 ? total : -1;
}

int OpenErrorCode(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return PLAYOUT_ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
      return PLAYOUT_ERROR_FILE_ACCESS;
    case ENXIO:  // a socket or a FIFO-like special file
    case ENODEV:
      return PLAYOUT_ERROR_NOT_REGULAR;
    case ENOMEM:
      return PLAYOUT_ERROR_MEMORY;
    default:
      return PLAYOUT_ERROR_FILE_READ;
  }
}

}  // namespace

int Decoder::Open(const char* path, std::unique_ptr<Decoder>* out) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below anyway.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return OpenErrorCode(errno);
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return PLAYOUT_ERROR_NOT_REGULAR;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);

  SF_INFO info{};
  // libsndfile owns the descriptor from here on: it closes it when opening fails (1.2.0 does so
  // even when told not to, so closing it here as well could close a number that another thread
  // has just been given) and in sf_close.
  SNDFILE* file = sf_open_fd(fd, SFM_READ, &info, /*close_desc=*/SF_TRUE);
  if (file == nullptr) {
    const int error = sf_error(nullptr);
    return error == SF_ERR_SYSTEM ? PLAYOUT_ERROR_FILE_READ : PLAYOUT_ERROR_FILE_FORMAT;
  }
  if (info.channels <= 0 || info.samplerate <= 0 || info.frames < 0) {
    sf_close(file);
    return PLAYOUT_ERROR_FILE_FORMAT;
  }
  if (info.frames == SF_COUNT_MAX) info.frames = CountFrames(file, info.channels);
  // The length in bytes must fit the signed 64-bit count that callers print.
  if (info.frames < 0 || static_cast<uint64_t>(info.frames) >
                             static_cast<uint64_t>(INT64_MAX) / (2u * info.channels)) {
    sf_close(file);
    return info.frames < 0 ? PLAYOUT_ERROR_FILE_READ : PLAYOUT_ERROR_FILE_FORMAT;
  }
  // Float data is read as full-scale 16-bit samples, not as raw numbers.
  sf_command(file, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
  sf_command(file, SFC_SET_NORM_DOUBLE, nullptr, SF_TRUE);
  out->reset(new (std::nothrow) Decoder(file, info));
  if (!*out) {
    sf_close(file);
    return PLAYOUT_ERROR_MEMORY;
  }
  return PLAYOUT_OK;
}

Decoder::Decoder(SNDFILE* file, const SF_INFO& info)
    : file_(file),
      rate_(static_cast<unsigned>(info.samplerate)),
      channels_(static_cast<unsigned>(info.channels)),
      frames_(static_cast<uint64_t>(info.frames)),
      float_data_((info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT ||
                  (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_DOUBLE) {
  if (float_data_) float_chunk_.resize(kFloatChunkFrames * channels_);
}

Decoder::~Decoder() {
  sf_close(file_);  // closes the descriptor too
}

uint64_t Decoder::Read(int16_t* out, uint64_t count) {
  if (!float_data_) {
    const sf_count_t n = sf_readf_short(file_, out, static_cast<sf_count_t>(count));
    const uint64_t got = n > 0 ? static_cast<uint64_t>(n) : 0;
    position_ += got;
    return got;
  }
  uint64_t got = 0;
  while (got < count) {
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
  if (sf_seek(file_, static_cast<sf_count_t>(frame), SEEK_SET) < 0) return false;
  position_ = frame;
  return true;
}

}  // namespace playout
