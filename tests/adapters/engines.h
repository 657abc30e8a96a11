// What the adapters' tests need to know of each engine: where its rounds can run without a
// sound card, and what its device 0 gives.
#pragma once

#include <cstring>
#include <string>

namespace adapter_tests {

struct EngineTraits {
  const char* name;   // the adapter's folder under adapters/
  int device;         // the device its rounds run on in the tests
  bool needs_server;  // device is 1: the tests start a private PulseAudio server with a null sink
  int device_zero_error;  // BASS_Init's error for device 0, or 0 when the engine has one
};

// Each engine's own no-sound output where it has one; the others have none that keeps time, so
// they play to the private server's null sink on their default output.
constexpr EngineTraits kEngines[] = {
    {"gstreamer", 0, false, 0},   // fakesink
    {"sdl2_mixer", 0, false, 0},  // SDL's dummy driver
    {"openal", 0, false, 0},      // OpenAL Soft's null backend
    {"portaudio", 1, true, 3},    // no output of its own
    {"mpv", 1, true, 3},          // its ao=null ends a file a buffer early
    {"vlc", 1, true, 3},          // its adummy output takes every block at once
    {"cubeb", 1, true, 3},        // no backend that plays nothing
    {"allegro", 1, true, 3},      // no driver that plays nothing
    {"qt", 1, true, 3},           // a player without an audio output keeps no time
    {"qt_ffmpeg", 1, true, 3},    // the same on Qt's FFmpeg backend
    // Pages of a headless Chromium with --disable-audio-output.
    {"chromium_webaudio", 0, false, 0},
    {"chromium_media", 0, false, 0},
};

// The row of `name`, or null.
inline const EngineTraits* FindEngine(const char* name) {
  if (name == nullptr) return nullptr;
  for (const EngineTraits& e : kEngines) {
    if (std::strcmp(e.name, name) == 0) return &e;
  }
  return nullptr;
}

}  // namespace adapter_tests
