/*
 * Plays the end of one sound file again and again, writing a line for each step. RunProgram reads
 * the settings, initialises the output and enters RunRounds, which creates, cues, plays and frees
 * one stream per round. The atomic `ended` carries the end of playback from the EndSync callback
 * to the polling loop.
 */
#include "driver/driver.h"

#include "console/channel.h"
#include "driver/pause.h"

using console::I32;
using console::I64;
using console::U32;
using console::WriteLine;

uint32_t initFlags = 0;
int32_t cueMs = 990;
uint64_t cuepos = 0;
std::atomic<bool> ended{false};

namespace {

// The argument at a position as a number, or the default when it is missing or unreadable.
int32_t Setting(int argc, const char* const* argv, int position, int32_t fallback) {
  if (position >= argc) return fallback;
  return console::ReadNumber(argv[position]).value_or(fallback);
}

}  // namespace

void EndSync(HSYNC, DWORD channel, DWORD, void*) {
  ended.store(true);
  WriteLine("EndSync (channel %u)", {U32(channel)});
}

void RunRounds() {
  int32_t round = 0;
  for (;;) {
    // Adding as unsigned avoids signed overflow, which is undefined.
    round = static_cast<int32_t>(static_cast<uint32_t>(round) + 1);  // wraps after 2^31 - 1
    // Cleared before this round's stream exists, so its own end cannot be erased.
    ended.store(false);
    WriteLine("Creating stream (round %d)", {I32(round)});
    const HSTREAM stream = BASS_StreamCreateFile(0, "endcue.wav", 0, 0, 0);
    if (stream == 0) {
      WriteLine("BASS_StreamCreateFile error %d", {I32(BASS_ErrorGetCode())});
      return;
    }
    // Dividing by 1000.0 keeps the fraction: 990 gives 0.99 s, where integer division would give
    // 0.
    cuepos = BASS_ChannelSeconds2Bytes(stream, cueMs / 1000.0);
    BASS_ChannelSetPosition(stream, cuepos, 0);
    const QWORD length = BASS_ChannelGetLength(stream, 0);
    WriteLine("Length is %d, cuepos is %d",
              {I64(static_cast<int64_t>(length)), I64(static_cast<int64_t>(cuepos))});
    // Set before playback starts, so that even a very short tail cannot end unnoticed.
    BASS_ChannelSetSync(stream, PLAYOUT_SYNC_END, 0, EndSync, nullptr);
    WriteLine("Starting playback.");
    BASS_ChannelPlay(stream, 0);
    // Each round writes at least one waiting line, and an end during the pause is noticed only
    // after it.
    do {
      const DWORD isPlaying = BASS_ChannelIsActive(stream);
      WriteLine("Waiting... isPlaying=%d", {I32(static_cast<int32_t>(isPlaying))});
      Pause(100);
    } while (!ended.load());
    BASS_StreamFree(stream);
  }
}

int RunProgram(int argc, const char* const* argv) {
  try {
    const int32_t device = Setting(argc, argv, 1, 1);
    initFlags = static_cast<uint32_t>(Setting(argc, argv, 2, 0));
    cueMs = Setting(argc, argv, 4, 990);
    WriteLine("Using device %d", {I32(device)});
    if (BASS_Init(device, 44100, initFlags, nullptr, nullptr)) {
      RunRounds();
    } else {
      // This failure shows in the output alone; the exit status is still 0.
      WriteLine("BASS_Init error %d", {I32(BASS_ErrorGetCode())});
    }
  } catch (const console::OutputFailure& failure) {
    return console::ReportFailure(failure);
  }
  console::WriteOut();
  return 0;
}
