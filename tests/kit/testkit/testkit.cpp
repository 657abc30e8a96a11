/*
 * Creates the temporary folders and the input files that tests work on. Sound files are filled
 * with a computed pattern rather than stored data, so a test can work out the expected sample for
 * a frame and channel by calling TestSample itself. Failures to make a folder or a sound file are
 * recorded as test failures.
 */
#include "testkit/testkit.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <vector>

namespace testkit {

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/endcue-test-XXXXXX";
  // mkdtemp replaces the X's in place, so `pattern` holds the real name afterwards.
  if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error code remove_all reports failures without a filesystem exception, which must not
  // leave a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

int16_t TestSample(int64_t frame, int channel) {
  // A sawtooth of period 1000 frames plus a slow step per period, offset per channel: values stay
  // within +-20000 and neighbouring frames always differ.
  const int64_t saw = (frame % 1000) * 30 - 15000;
  // The step wraps after nine periods, so the pattern repeats every 9000 frames. Frame 1234 of
  // channel 1 gives -7980 + 500 - 2000 + 997 = -8483.
  const int64_t step = ((frame / 1000) % 9) * 500;
  return static_cast<int16_t>(saw + step - 2000 + channel * 997 % 4000);
}

bool WriteSoundFile(const std::string& path, const SoundSpec& sound) {
  SF_INFO info{};
  info.samplerate = sound.rate;
  info.channels = sound.channels;
  info.format = sound.format;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) {
    ADD_FAILURE() << "cannot write " << path << ": " << sf_strerror(nullptr);
    return false;
  }
  std::vector<int16_t> chunk;
  // Written in blocks to bound memory: 44100 frames make ten blocks of 4096 and one of 3140.
  for (int64_t start = 0; start < sound.frames; start += 4096) {
    const int64_t n = std::min<int64_t>(4096, sound.frames - start);
    chunk.resize(static_cast<size_t>(n * sound.channels));
    for (int64_t i = 0; i < n; ++i) {
      for (int c = 0; c < sound.channels; ++c)
        chunk[i * sound.channels + c] = TestSample(start + i, c);
    }
    // Counts are in frames here, not in single samples.
    if (sf_writef_short(file, chunk.data(), n) != n) {
      ADD_FAILURE() << "short write to " << path;
      sf_close(file);
      return false;
    }
  }
  sf_close(file);
  return true;
}

bool WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  return static_cast<bool>(out);
}

std::string Lines(std::initializer_list<std::string> lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

}  // namespace testkit
