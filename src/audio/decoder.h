// Reads a sound file as 16-bit interleaved frames, a little at a time.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "audio/platform/file.h"

namespace playout {

// libsndfile's view of a SourceFile: its reads, many of them a few bytes long while a header is
// parsed, are served from a small buffer, so that opening a file costs one or two system calls.
class BufferedSource {
 public:
  explicit BufferedSource(std::unique_ptr<SourceFile> file);
  static SF_VIRTUAL_IO* Callbacks();
  // Whether a read was refused by the system (not merely short at the end).
  bool failed() const { return failed_; }

 private:
  static constexpr int64_t kBufferBytes = 4096;
  sf_count_t Read(void* data, sf_count_t count);
  sf_count_t Seek(sf_count_t offset, int whence);

  std::unique_ptr<SourceFile> file_;
  int64_t position_ = 0;      // libsndfile's read position
  int64_t buffer_start_ = 0;  // the file offset of buffer_[0]
  int64_t buffer_length_ = 0;
  bool failed_ = false;
  unsigned char buffer_[kBufferBytes];
};

class Decoder {
 public:
  // Opens a file without blocking; PLAYOUT_OK or the error code. Only regular files are read.
  static int Open(const char* path, std::unique_ptr<Decoder>* out);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  unsigned rate() const { return rate_; }
  unsigned channels() const { return channels_; }
  uint64_t frames() const { return frames_; }
  // The next frame that Read gives.
  uint64_t position() const { return position_; }

  // Reads up to `count` frames into `out` (count * channels() samples). Fewer frames than asked
  // means the data has ended, or can no longer be read (a truncated or removed file).
  uint64_t Read(int16_t* out, uint64_t count);
  // Moves the read position to a frame no later than frames(). False if the file refuses.
  bool Seek(uint64_t frame);

 private:
  Decoder(std::unique_ptr<BufferedSource> source, SNDFILE* file, const SF_INFO& info);
  std::unique_ptr<BufferedSource> source_;  // read by file_: outlives it
  SNDFILE* file_;
  unsigned rate_;
  unsigned channels_;
  uint64_t frames_;
  uint64_t position_ = 0;
  // Float and double data: libsndfile gives such data as short only scaled by 1 (near silence) or
  // by the file's peak, so it is read as float and scaled here.
  bool float_data_;
  std::vector<float> float_chunk_;
};

}  // namespace playout
