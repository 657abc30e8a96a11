// The outputs of Linux: PipeWire and a sound server through their native protocols, and ALSA
// devices.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "audio/output.h"

namespace playout {

// A playback stream on the PipeWire daemon that the environment names, through libpipewire; it
// never starts a daemon. Kept active and fed silence between plays, made inactive after a second
// of silence, it knows from the graph's timing of each cycle when each frame is heard.
// PLAYOUT_OK, or PLAYOUT_ERROR_DEVICE_OPEN when no daemon answers or the stream does not start.
int OpenPipeWireOutput(unsigned rate, std::unique_ptr<Output>* out);

// A playback stream on the PulseAudio server (or PipeWire's Pulse server) that the environment
// names, through libpulse's native protocol; it never starts a server. After an end it stays
// uncorked for a second with nothing queued, so that a play soon after needs no uncork, and is
// then corked (at once when a stream is freed before its end). It starts within a few milliseconds
// of a write and knows from the server's timing when each frame is heard. PLAYOUT_OK, or
// PLAYOUT_ERROR_DEVICE_OPEN when no server answers.
int OpenPulseOutput(unsigned rate, std::unique_ptr<Output>* out);

// An ALSA playback device by name ("default", "pulse", "hw:0", ...), opened non-blocking with a
// period of about 10 ms and a buffer of about 40 ms, as near as the device allows. It must be fed
// all the time (silence while nothing plays). PLAYOUT_OK, PLAYOUT_ERROR_DEVICE_OPEN, or
// PLAYOUT_ERROR_DEVICE_FORMAT when it refuses 16-bit stereo at `rate`.
int OpenAlsaOutput(const std::string& name, unsigned rate, std::unique_ptr<Output>* out);

// ALSA's device hints for PCM devices, in ALSA's own order (the order of `aplay -L`).
struct AlsaDevice {
  std::string name;
  bool output;  // usable for playback
};
std::vector<AlsaDevice> ListAlsaDevices();

}  // namespace playout
