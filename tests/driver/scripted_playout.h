// A scripted stand-in for the ten playout functions, linked into the driver's tests in place of
// the engine. Every call is recorded with its arguments and time in a log in shared memory, so
// that a test can run the driver in a forked child and read the log in the parent. Results come
// from a script that the test sets before the fork.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "audio/playout.h"

namespace scripted {

enum class Fn : uint8_t {
  kInit,
  kErrorGetCode,
  kStreamCreateFile,
  kSeconds2Bytes,
  kSetPosition,
  kGetLength,
  kSetSync,
  kPlay,
  kIsActive,
  kStreamFree,
  kCallback,  // the stand-in calling the registered sync procedure, not a call of the driver
};

struct Call {
  Fn fn;
  int64_t nanos;    // CLOCK_MONOTONIC when the call began
  uint64_t arg[5];  // the integer arguments in order; pointers as noted on Describe
  double seconds;   // kSeconds2Bytes only
  char name[24];    // kStreamCreateFile only: the file name, cut to fit
};

// One round as the stand-in plays it.
struct Round {
  HSTREAM stream = 0;  // what creation gives; 0: creation fails with `error`
  int error = 0;
  QWORD cuepos = 0;  // result of the seconds-to-bytes conversion
  QWORD length = 0;
  DWORD active = PLAYOUT_ACTIVE_PLAYING;
  // When the registered sync procedure is called, on a thread of its own that the stand-in
  // joins: 0 during BASS_ChannelPlay, n > 0 during the n-th poll of the round, -1 never.
  int endAtPoll = 0;
  int endCalls = 1;  // how often it is called then
};

// Thrown by the stand-in to end a run that would otherwise go on for ever.
struct Stop {};

struct Script {
  BOOL init = 1;
  int initError = 0;
  std::vector<Round> rounds;  // creating a stream past the last round throws Stop
  int stopAtPoll = 0;         // > 0: the n-th poll of the run throws Stop
  // Called at the start of every call of the driver, in the child; for faults that the test
  // provokes at a given moment.
  std::function<void(Fn)> onCall;
};

// Sets the script and empties the log; call in the parent before forking.
void Reset(Script script);

// The calls recorded so far, in order.
std::vector<Call> Calls();

// Calls the most recently registered sync procedure on a thread of its own and waits for it, as
// the engine would when playback of a stream that was never freed reaches its end.
void CallRegisteredSync(DWORD channel);

// A readable form of a call, its arguments included, for comparing sequences: pointers show as
// "EndSync" or "null" or "ptr".
std::string Describe(const Call& call);

}  // namespace scripted
