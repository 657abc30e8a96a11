// Arbitrary file bytes through the path a stream's data takes: Decoder::Open, then the Converter
// that the mixer uses to turn the frames into stereo at the output rate, then a seek and the rest.
#include <sndfile.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <vector>

#include "audio/converter.h"
#include "audio/decoder.h"
#include "audio/playout.h"
#include "fuzz_input.h"

namespace {

constexpr unsigned kOutputRate = 44100;
constexpr uint64_t kChunk = 512;           // frames per Produce call, as the mixer asks
constexpr uint64_t kMaxFrames = 1u << 18;  // enough for any small input; bounds slow ones

// libsndfile is not instrumented, so the fuzzer cannot see how far into its parsers an input got.
// These counters, which libFuzzer treats as coverage, stand in for that: one per libsndfile error
// that refused a file, and per shape of a file that opened.
__attribute__((used, section("__libfuzzer_extra_counters"))) uint8_t outcome_counters[512];

void CountOutcome(size_t slot) {
  uint8_t& counter = outcome_counters[slot % sizeof outcome_counters];
  if (counter < 255) ++counter;
}

// Produces output until the source ends or kMaxFrames; the number of frames produced.
uint64_t ProduceAll(playout::Converter& converter, playout::Decoder& decoder) {
  std::vector<int16_t> out(kChunk * 2);
  uint64_t total = 0;
  while (total < kMaxFrames) {
    const uint64_t got = converter.Produce(decoder, out.data(), kChunk);
    if (got > kChunk) fuzz::Fail("Produce gave more frames than asked");
    total += got;
    if (got < kChunk) break;
  }
  return total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::InputFile input;
  const char* path = input.Hold(data, size);

  std::unique_ptr<playout::Decoder> decoder;
  const int opened = playout::Decoder::Open(path, &decoder);
  if (opened != PLAYOUT_OK) {
    CountOutcome(static_cast<size_t>(sf_error(nullptr)) % 256);
    // A regular file that opens can only fail as unreadable data, never as a name problem.
    if (opened != PLAYOUT_ERROR_FILE_FORMAT && opened != PLAYOUT_ERROR_FILE_READ &&
        opened != PLAYOUT_ERROR_MEMORY) {
      fuzz::Fail("unexpected error code from Decoder::Open");
    }
    return 0;
  }
  if (decoder->channels() == 0 || decoder->rate() == 0) fuzz::Fail("opened with no channels");
  // The stream's length in bytes is handed out and printed as a signed 64-bit number.
  if (decoder->frames() > static_cast<uint64_t>(INT64_MAX) / (2 * decoder->channels())) {
    fuzz::Fail("length in bytes beyond 64 bits");
  }
  CountOutcome(256 + std::min(decoder->channels(), 16u));
  CountOutcome(256 + 17 + std::bit_width(decoder->rate()));
  CountOutcome(256 + 17 + 33 + std::bit_width(decoder->frames()));

  std::unique_ptr<playout::Converter> converter;
  if (playout::Converter::Create(decoder->rate(), decoder->channels(), kOutputRate, &converter) !=
      PLAYOUT_OK) {
    return 0;
  }
  const uint64_t produced = ProduceAll(*converter, *decoder);
  const uint64_t read = decoder->position();
  if (decoder->rate() == kOutputRate && produced != read) {
    fuzz::Fail("at equal rates the converter must pass every frame");
  }
  if (read > decoder->frames()) fuzz::Fail("read more frames than the stream's length");
  CountOutcome(256 + 17 + 33 + 65 + (read == decoder->frames() ? 0 : 1 + (read == 0)));

  // A seek into the middle, as BASS_ChannelSetPosition does, then the rest again.
  const uint64_t middle = decoder->frames() / 2;
  if (decoder->Seek(middle)) {
    converter->Reset();
    ProduceAll(*converter, *decoder);
    if (decoder->position() < middle || decoder->position() > decoder->frames()) {
      fuzz::Fail("position outside the stream after a seek and reading");
    }
  }
  return 0;
}
