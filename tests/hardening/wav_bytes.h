// Builds WAV files byte by byte, so that a test can write any header field, sane or not, and know
// exactly which samples the data holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hardening {

constexpr uint16_t kTagPcm = 0x0001;
constexpr uint16_t kTagFloat = 0x0003;
constexpr uint16_t kTagExtensible = 0xFFFE;

struct WavHeader {
  uint16_t format_tag = kTagPcm;
  uint16_t channels = 2;
  uint32_t rate = 44100;
  uint16_t bits = 16;
  // Written as given when set; otherwise derived from channels, rate and bits.
  std::optional<uint16_t> block_align;
  std::optional<uint32_t> byte_rate;
  // WAVE_FORMAT_EXTENSIBLE: the sub-format's tag (PCM or float) inside the standard GUID.
  std::optional<uint16_t> extensible_tag;
  uint32_t channel_mask = 0;
  // The data chunk's declared size; the real size of the data when not set.
  std::optional<uint32_t> data_size;
};

// A RIFF WAVE file: the header, a fmt chunk, and a data chunk holding `data`.
std::string WavBytes(const WavHeader& header, const std::string& data);

// Sample encodings of the data chunk.
enum class Encoding { kU8, kS16, kS24, kS32, kF32, kF64 };

struct EncodedSamples {
  std::string bytes;
  // What a correct reader gives for each sample as a signed 16-bit value, and how far it may be
  // from that where the encoding holds more than 16 bits and a reader may round either way.
  std::vector<int16_t> expected;
  int tolerance = 0;
};

// `frames` frames of testkit::TestSample values in `encoding`. Encodings wider than 16 bits carry
// extra low-order bits, so a reader must drop or round them rather than read a plain 16-bit value.
EncodedSamples EncodeTestSamples(Encoding encoding, int channels, int64_t frames);

int BitsOf(Encoding encoding);

}  // namespace hardening
