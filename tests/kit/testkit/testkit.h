// Helpers shared by the test suites: temporary folders, sound files made on the spot, and the
// lines endcue writes.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <initializer_list>
#include <string>

namespace testkit {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it when destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct SoundSpec {
  int rate = 44100;
  int channels = 2;
  int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  int64_t frames = 44100;
};

// The sample that WriteSoundFile puts at a frame and channel: a pattern in which every frame of
// the first minutes differs from its neighbours, so that a recording can be matched to the file.
int16_t TestSample(int64_t frame, int channel);

// Writes a sound file of TestSample values with libsndfile; fails the test (ADD_FAILURE) and
// returns false on error.
bool WriteSoundFile(const std::string& path, const SoundSpec& sound);

// Writes raw bytes to a file; false on error.
bool WriteBytes(const std::string& path, const std::string& bytes);

// The lines joined, each ended by CR LF, as endcue writes them.
std::string Lines(std::initializer_list<std::string> lines);

}  // namespace testkit
