/*
 * Assembles WAV files in memory and generates sample data together with the 16-bit values a reader
 * should return for it. WavBytes fills the fmt chunk first, since its length must be written ahead
 * of it, then wraps it and the data in a RIFF body. EncodeTestSamples supplies bytes that can
 * serve as that data, and BitsOf the matching header width. Nothing checks that header and data
 * agree, so the caller must pass the same encoding and channel count to both sides.
 */
#include "wav_bytes.h"

#include <cstring>

#include "testkit/testkit.h"

namespace hardening {

namespace {

void Put16(std::string* out, uint16_t v) {
  out->push_back(static_cast<char>(v & 0xFF));
  out->push_back(static_cast<char>(v >> 8));
}

void Put32(std::string* out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v & 0xFFFF));
  Put16(out, static_cast<uint16_t>(v >> 16));
}

template <typename T>
void PutRaw(std::string* out, T v) {
  char bytes[sizeof v];
  std::memcpy(bytes, &v, sizeof v);  // little-endian host, as WAV is
  out->append(bytes, sizeof v);
}

}  // namespace

std::string WavBytes(const WavHeader& h, const std::string& data) {
  // Default 2 channels at 16 bits give 4. An override also feeds the derived byte rate below.
  const uint16_t align = h.block_align.value_or(static_cast<uint16_t>(h.channels * (h.bits / 8)));
  std::string fmt;
  Put16(&fmt, h.extensible_tag ? kTagExtensible : h.format_tag);
  Put16(&fmt, h.channels);
  Put32(&fmt, h.rate);
  Put32(&fmt, h.byte_rate.value_or(h.rate * align));
  Put16(&fmt, align);
  Put16(&fmt, h.bits);
  if (h.extensible_tag) {
    Put16(&fmt, 22);      // size of the extension
    Put16(&fmt, h.bits);  // valid bits per sample
    Put32(&fmt, h.channel_mask);
    // These 2 bytes and the 14 of the tail form the 16-byte GUID; with the 2 + 4 bytes before it,
    // that makes the 22 declared above.
    Put16(&fmt, *h.extensible_tag);
    // The rest of KSDATAFORMAT_SUBTYPE_PCM / _IEEE_FLOAT: 0000-0010-8000-00AA00389B71.
    const unsigned char tail[] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                  0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    fmt.append(reinterpret_cast<const char*>(tail), sizeof tail);
  }

  std::string body = "WAVE";
  body += "fmt ";
  Put32(&body, static_cast<uint32_t>(fmt.size()));
  body += fmt;
  body += "data";
  Put32(&body, h.data_size.value_or(static_cast<uint32_t>(data.size())));
  body += data;
  if (data.size() % 2) body.push_back('\0');  // chunks are padded to an even size

  std::string file = "RIFF";
  // Counts the bytes really present, pad included, even when data_size declares something else: a
  // 16-byte fmt and 400 data bytes give 436.
  Put32(&file, static_cast<uint32_t>(body.size()));
  return file + body;
}

int BitsOf(Encoding encoding) {
  switch (encoding) {
    case Encoding::kU8:
      return 8;
    case Encoding::kS16:
      return 16;
    case Encoding::kS24:
      return 24;
    case Encoding::kS32:
    case Encoding::kF32:
      return 32;
    case Encoding::kF64:
      return 64;
  }
  return 0;
}

EncodedSamples EncodeTestSamples(Encoding encoding, int channels, int64_t frames) {
  EncodedSamples out;
  // The fraction added below a wider sample is at least 0 and under 1, so a reader gets s or s +
  // 1.
  out.tolerance = encoding == Encoding::kU8 || encoding == Encoding::kS16 ? 0 : 1;
  for (int64_t f = 0; f < frames; ++f) {
    for (int c = 0; c < channels; ++c) {
      const int16_t s = testkit::TestSample(f, c);
      // Low-order bits below the 16-bit value, different from sample to sample.
      const uint32_t low = static_cast<uint32_t>((f * 7919 + c * 104729) & 0xFFFF);
      switch (encoding) {
        case Encoding::kU8: {
          // The shift rounds down: s = -300 gives -2, stored as 126, and is expected back as -512.
          const uint8_t byte = static_cast<uint8_t>((s >> 8) + 128);
          out.bytes.push_back(static_cast<char>(byte));
          out.expected.push_back(static_cast<int16_t>((byte - 128) * 256));
          break;
        }
        case Encoding::kS16:
          Put16(&out.bytes, static_cast<uint16_t>(s));
          out.expected.push_back(s);
          break;
        case Encoding::kS24: {
          // The sign extension lands in the top byte, which is not written: s = -2 yields the low
          // bits, then FE, FF.
          const uint32_t v = static_cast<uint32_t>(s) << 8 | (low & 0xFF);
          out.bytes.push_back(static_cast<char>(v & 0xFF));
          out.bytes.push_back(static_cast<char>(v >> 8 & 0xFF));
          out.bytes.push_back(static_cast<char>(v >> 16 & 0xFF));
          out.expected.push_back(s);
          break;
        }
        case Encoding::kS32:
          Put32(&out.bytes, static_cast<uint32_t>(s) << 16 | low);
          out.expected.push_back(s);
          break;
        case Encoding::kF32:
          PutRaw(&out.bytes, static_cast<float>((s + low / 65536.0) / 32768.0));
          out.expected.push_back(s);
          break;
        case Encoding::kF64:
          PutRaw(&out.bytes, (s + low / 65536.0) / 32768.0);
          out.expected.push_back(s);
          break;
      }
    }
  }
  return out;
}

}  // namespace hardening
