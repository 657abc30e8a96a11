// A stand-in for endcue with one deliberate fault: it writes endcue's lines round after round and
// plays endcue.wav from the cue to the end through libpulse-simple, then writes its EndSync line
// where the fault puts it. The judge must name each fault.
//
//   fault_player ok|early|late|double|missing|truncated|wrong-cue|silent|slow|back-to-back
//
// The cue is at 900 ms, a 100 ms tail of the judge's 1 s file, all of it buffered before it plays.
// The end is known from the stream's latency, which is a few milliseconds off on a busy machine:
// the early and late stand-ins miss it by 40 ms, the correct one is 2 ms after it, and the tests
// judge them with limits of 10 ms either way. The slow one plays its tail 500 ms after its line
// and ends 700 ms after the tail: late, yet within a 1 s timeout of the end heard, though not of
// the line plus the tail. The back-to-back one is correct too, but plays every round on one stream,
// writes its EndSync once the stream has drained and starts the next round at once, cued
// alternately at 990 and 980 ms (10 and 20 ms tails): its next line comes within a tail's length
// of the sound's start, as a program that plays again from its end event writes it.
#include <pulse/error.h>
#include <pulse/simple.h>
#include <sndfile.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

void Line(const char* text) {
  std::printf("%s\n", text);
  std::fflush(stdout);
}

void Sleep(std::chrono::microseconds d) {
  if (d > 0us) std::this_thread::sleep_for(d);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string fault = argc > 1 ? argv[1] : "ok";
  SF_INFO info{};
  SNDFILE* file = sf_open("endcue.wav", SFM_READ, &info);
  if (file == nullptr || info.channels != 2) {
    std::fprintf(stderr, "fault_player: cannot read a stereo endcue.wav\n");
    return 1;
  }
  std::vector<int16_t> samples(static_cast<size_t>(info.frames) * 2);
  sf_readf_short(file, samples.data(), info.frames);
  sf_close(file);
  const bool back_to_back = fault == "back-to-back";

  Line("Using device 1");
  const pa_sample_spec format{PA_SAMPLE_S16LE, static_cast<uint32_t>(info.samplerate), 2};
  pa_buffer_attr attr{};
  attr.maxlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
  attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(100000, &format));
  // Back to back, one stream plays every tail, each as soon as it is written: with the default
  // prebuffering (the target length), a short tail would wait for the drain.
  if (back_to_back) attr.prebuf = static_cast<uint32_t>(pa_usec_to_bytes(10000, &format));
  pa_simple* stream = nullptr;
  for (int round = 1;; ++round) {
    const int cue_ms = !back_to_back ? 900 : round % 2 == 1 ? 990 : 980;
    const int64_t cue = info.samplerate * cue_ms / 1000;
    // What each fault plays: frames [from, to) of the file, or silence.
    int64_t from = cue;
    int64_t to = info.frames;
    if (fault == "wrong-cue") from = cue - info.samplerate / 5;
    if (fault == "truncated") to = info.frames - info.samplerate * 30 / 1000;
    std::vector<int16_t> tail(samples.begin() + from * 2, samples.begin() + to * 2);
    if (fault == "silent") std::fill(tail.begin(), tail.end(), 0);
    std::printf("Creating stream (round %d)\n", round);
    std::printf("Length is %lld, cuepos is %lld\n", static_cast<long long>(info.frames * 4),
                static_cast<long long>(cue * 4));
    int error = 0;
    if (stream == nullptr) {
      stream = pa_simple_new(nullptr, "fault_player", PA_STREAM_PLAYBACK, nullptr, "tail", &format,
                             nullptr, &attr, &error);
    }
    if (stream == nullptr) {
      std::fprintf(stderr, "fault_player: %s\n", pa_strerror(error));
      return 1;
    }
    Line("Starting playback.");
    Line("Waiting... isPlaying=1");
    if (fault == "slow") Sleep(500ms);
    if (pa_simple_write(stream, tail.data(), tail.size() * sizeof(int16_t), &error) < 0) {
      std::fprintf(stderr, "fault_player: %s\n", pa_strerror(error));
      return 1;
    }
    // The stream's latency: how long until the last sample written is played.
    const auto left = std::chrono::microseconds(pa_simple_get_latency(stream, &error));
    if (fault == "missing") {
      for (;;) Sleep(100ms);
    }
    if (back_to_back) {
      pa_simple_drain(stream, &error);  // the end event: all of it has been played
    } else if (fault == "early") {
      Sleep(left - 40ms);
    } else if (fault == "late") {
      Sleep(left + 40ms);
    } else if (fault == "slow") {
      Sleep(left + 700ms);
    } else {
      Sleep(left + 2ms);  // a little after, never before: 0.5 ms early already counts
    }
    Line("EndSync (channel 1)");
    if (fault == "double") Line("EndSync (channel 1)");
    if (!back_to_back) {
      pa_simple_drain(stream, &error);
      pa_simple_free(stream);
      stream = nullptr;
      Sleep(100ms);
    }
  }
}
