// Writes the seed corpora of the fuzz targets into a folder: short sound files in every container
// and encoding that libsndfile writes, a few damaged WAVs, and number and command-line texts.
// Usage: make_seeds DIR
#include <sndfile.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

// The string goes out by its size, so NUL bytes inside it survive, and a file already at the path
// is replaced. Where the path cannot be opened the stream is in a failed state and the result is
// false.
bool WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  return static_cast<bool>(out);
}

// A file that is missing or cannot be opened reads as an empty string, with no separate error;
// main's size check on the plain WAV relies on that.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One sound to encode. The name doubles as the file name in both sound corpora, and the format
// joins a container and an encoding in the single value that libsndfile takes.
struct SoundSeed {
  const char* name;
  int format;
  int rate;
  int channels;
};

// Short enough to fuzz fast, long enough for the codecs that need whole blocks.
const SoundSeed kSounds[] = {
    {"pcm_u8.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 8000, 1},
    {"pcm16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2},
    {"pcm24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, 2},
    {"pcm32.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_32, 22050, 1},
    {"float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100, 2},
    {"double.wav", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 44100, 1},
    {"ext16_6ch.wav", SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, 48000, 6},
    {"ext_float.wav", SF_FORMAT_WAVEX | SF_FORMAT_FLOAT, 44100, 2},
    {"ima_adpcm.wav", SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM, 22050, 1},
    {"ms_adpcm.wav", SF_FORMAT_WAV | SF_FORMAT_MS_ADPCM, 22050, 2},
    {"gsm.wav", SF_FORMAT_WAV | SF_FORMAT_GSM610, 8000, 1},
    {"ulaw.wav", SF_FORMAT_WAV | SF_FORMAT_ULAW, 8000, 1},
    {"alaw.wav", SF_FORMAT_WAV | SF_FORMAT_ALAW, 8000, 1},
    {"pcm16.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 44100, 2},
    {"float.aiff", SF_FORMAT_AIFF | SF_FORMAT_FLOAT, 44100, 1},
    {"pcm16.au", SF_FORMAT_AU | SF_FORMAT_PCM_16, 44100, 1},
    {"pcm16.caf", SF_FORMAT_CAF | SF_FORMAT_PCM_16, 44100, 2},
    {"alac.caf", SF_FORMAT_CAF | SF_FORMAT_ALAC_16, 44100, 2},
    {"pcm16.w64", SF_FORMAT_W64 | SF_FORMAT_PCM_16, 44100, 2},
    {"pcm16.rf64", SF_FORMAT_RF64 | SF_FORMAT_PCM_16, 44100, 2},
    {"pcm16.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, 2},
    {"pcm24.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 96000, 1},
    {"vorbis.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 44100, 1},
    {"opus.ogg", SF_FORMAT_OGG | SF_FORMAT_OPUS, 48000, 1},
    {"layer3.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 44100, 1},
    {"pcm16.nist", SF_FORMAT_NIST | SF_FORMAT_PCM_16, 16000, 1},
    {"pcm16.ircam", SF_FORMAT_IRCAM | SF_FORMAT_PCM_16, 44100, 1},
    {"pcm16.voc", SF_FORMAT_VOC | SF_FORMAT_PCM_16, 44100, 1},
    {"pcm16.paf", SF_FORMAT_PAF | SF_FORMAT_PCM_16, 44100, 1},
    {"pcm16.svx", SF_FORMAT_SVX | SF_FORMAT_PCM_16, 44100, 1},
    {"double.mat5", SF_FORMAT_MAT5 | SF_FORMAT_DOUBLE, 44100, 1},
    {"pcm16.mat4", SF_FORMAT_MAT4 | SF_FORMAT_PCM_16, 44100, 1},
    {"pcm16.pvf", SF_FORMAT_PVF | SF_FORMAT_PCM_16, 8000, 1},
    {"dpcm16.xi", SF_FORMAT_XI | SF_FORMAT_DPCM_16, 44100, 1},
    {"pcm16.htk", SF_FORMAT_HTK | SF_FORMAT_PCM_16, 16000, 1},
    {"pcm16.sds", SF_FORMAT_SDS | SF_FORMAT_PCM_16, 44100, 1},
    {"pcm16.avr", SF_FORMAT_AVR | SF_FORMAT_PCM_16, 44100, 1},
    {"pcm16.mpc2k", SF_FORMAT_MPC2K | SF_FORMAT_PCM_16, 44100, 1},
    {"alaw.wve", SF_FORMAT_WVE | SF_FORMAT_ALAW, 8000, 1},
};

// Frames, not samples: 300 frames last 37.5 ms at 8000 Hz and about 6.8 ms at 44100 Hz, and a
// stereo sound holds 600 samples.
constexpr int kFrames = 300;

// Encodes one seed with libsndfile, which picks container and codec from the format and not from
// the file's extension. False means that the file could not be opened in that format or that not
// all frames were taken.
bool WriteSound(const std::string& path, const SoundSeed& seed) {
  SF_INFO info{};
  info.samplerate = seed.rate;
  info.channels = seed.channels;
  info.format = seed.format;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) return false;
  std::vector<float> samples(static_cast<size_t>(kFrames) * seed.channels);
  for (int f = 0; f < kFrames; ++f) {
    for (int c = 0; c < seed.channels; ++c) {
      // Samples are interleaved, and channel c runs at c + 1 times the pitch of the first, so
      // channels differ. In stereo, frame 10 fills index 20 with 0.5 * sin(0.5), about 0.24, and
      // index 21 with 0.5 * sin(1.0), about 0.42. The peak of 0.5 stays well inside full scale.
      samples[f * seed.channels + c] = 0.5f * std::sin(0.05f * f * (c + 1));
    }
  }
  const bool ok = sf_writef_float(file, samples.data(), kFrames) == kFrames;
  // Closing completes the header and flushes the data, so it has to happen before main reads the
  // file back.
  sf_close(file);
  return ok;
}

// Overwrites four bytes in place, lowest byte first as WAV stores numbers: 0x01020304 becomes 04
// 03 02 01. The string must already reach past at + 3, since nothing here grows it.
void Put32(std::string* bytes, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*bytes)[at + i] = static_cast<char>(v >> (8 * i) & 0xFF);
}

void Put16(std::string* bytes, size_t at, uint16_t v) {
  (*bytes)[at] = static_cast<char>(v & 0xFF);
  (*bytes)[at + 1] = static_cast<char>(v >> 8);
}

// Damaged variants of a plain 16-bit WAV (44-byte header: fmt at 12, data size at 40).
void WriteDamagedWavs(const std::string& dir, const std::string& wav) {
  // Byte 30 lies inside the fmt chunk, after the sample rate and halfway through the byte rate.
  // The caller has made sure that the WAV has at least 44 bytes.
  WriteFile(dir + "/cut_header.wav", wav.substr(0, 30));
  // The added 1 makes the cut fall inside a sample. A 1244-byte file (44 + 300 frames of 4 bytes)
  // keeps 623 bytes: 579 of data, which is 144 frames and 3 bytes, while the header still promises
  // 1200.
  WriteFile(dir + "/cut_data.wav", wav.substr(0, wav.size() / 2 + 1));
  // Each variant starts again from the intact WAV, so it carries one kind of damage only.
  std::string v = wav;
  Put32(&v, 40, 0xFFFFFFFF);
  WriteFile(dir + "/data_size_huge.wav", v);
  v = wav;
  // Only the channel count at 22 changes; the byte rate and block size that follow keep their
  // stereo values and now contradict it.
  Put16(&v, 22, 0);
  WriteFile(dir + "/zero_channels.wav", v);
  v = wav;
  Put32(&v, 24, 0);
  WriteFile(dir + "/rate_zero.wav", v);
  v = wav;
  Put16(&v, 22, 1024);
  WriteFile(dir + "/many_channels.wav", v);
  v = wav;
  Put16(&v, 20, 0x1234);
  WriteFile(dir + "/unknown_tag.wav", v);
  WriteFile(dir + "/empty.wav", "");
  WriteFile(dir + "/text.wav", "not a sound file\n");
}

// Texts on both sides of the number rule's edges. By the fuzzer's model 2147483647 is accepted and
// 2147483648 is not; $000000001 passes because leading zeros do not count towards the eight
// digits, while $100000000 has nine that do. -$80000000 negates to the same bit pattern and gives
// -2147483648.
const char* const kNumbers[] = {
    "7",           "+7",          "0007",       "08",    "-0",        "2147483647", "2147483648",
    "-2147483648", "-2147483649", "4294967295", "$10",   "x10",       "X10",        "0x10",
    "0X10",        "$ff",         "$FF",        "-0x10", "$FFFFFFFF", "-$1",        "-$FFFFFFFF",
    "$000000001",  "$100000000",  "",           "-",     "+",         "$",          "0x",
    "+-1",         "$-5",         "- 1",        "1.5",   "1e3",       "10h",        "12x",
    "0b1",         "  42",        "42 ",        "\t1",   "-$80000000"};

// Quotes, blanks and control bytes in awkward places. By the fuzzer's model a"b c"d is the single
// argument "ab cd", and five quotes in a row are two dropped pairs followed by an unclosed quote,
// which leaves one empty argument.
const char* const kCommandLines[] = {"endcue.exe",
                                     "endcue.exe -1 $10 abc 500",
                                     "endcue.exe 0 0",
                                     "endcue.exe 1 2 3 4 5 6",
                                     "endcue.exe \"\" 7",
                                     "endcue.exe \" 5\"",
                                     "endcue.exe \"5 \"",
                                     "a\"b c\"d",
                                     "\"C:\\Program Files\\endcue.exe\" 2\t0x10",
                                     "x \"unclosed quote",
                                     "\"\"\"\"\"",
                                     "a\\\"b \\\\\"c d\"",
                                     "\x01\x1f arg\x7f \xff\xfe",
                                     "one\0two"};

}  // namespace

// Exits with 2 on wrong usage, 1 when a counted step failed and 0 otherwise; skipped codecs do not
// change the status.
int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::string root = argv[1];
  const std::string sounds = root + "/decode_fuzzer";
  const std::string streams = root + "/stream_fuzzer";
  const std::string numbers = root + "/read_number_fuzzer";
  const std::string lines = root + "/split_command_line_fuzzer";
  // The root comes first because the other folders lie inside it. Results are ignored, so folders
  // left from an earlier run are no obstacle, but the parent of DIR has to exist already.
  for (const std::string& dir : {root, sounds, streams, numbers, lines}) mkdir(dir.c_str(), 0755);

  int failed = 0;
  for (const SoundSeed& seed : kSounds) {
    const std::string path = sounds + "/" + seed.name;
    // A codec that this libsndfile was built without is skipped, not an error.
    if (!WriteSound(path, seed)) {
      // A failed sf_open leaves no handle to ask, so the null argument requests the library's
      // error from the last open.
      fprintf(stderr, "make_seeds: skipped %s: %s\n", seed.name, sf_strerror(nullptr));
      continue;
    }
    // The stream corpus gets the same bytes by copying, without a second encoding.
    WriteFile(streams + "/" + seed.name, ReadFile(path));
  }
  const std::string wav = ReadFile(sounds + "/pcm16.wav");
  // The edits reach up to byte 43, the end of the data size, so anything shorter, including the
  // empty string of an unreadable file, must not get to them.
  if (wav.size() < 44) {
    fprintf(stderr, "make_seeds: no plain WAV to damage\n");
    ++failed;
  } else {
    WriteDamagedWavs(sounds, wav);
    WriteDamagedWavs(streams, wav);
  }

  // Files are named by their position in the array, so inserting an entry in the middle renames
  // all that follow. The count restarts for the command lines, which have their own folder.
  int n = 0;
  for (const char* text : kNumbers) {
    failed += !WriteFile(numbers + "/" + std::to_string(n++), text);
  }
  n = 0;
  for (const char* text : kCommandLines) {
    failed += !WriteFile(lines + "/" + std::to_string(n++), text);
  }
  // A line with a NUL inside: everything after it must be ignored.
  failed += !WriteFile(lines + "/nul", std::string("one \"two\0three\" four", 21));
  return failed == 0 ? 0 : 1;
}
