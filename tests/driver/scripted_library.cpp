// The scripted stand-in as an engine library of its own, which endcue can be built against
// (ENDCUE_ENGINE_LIBRARY) to show that the program runs on any library with the ten functions.
// Loaded by endcue, it plays a fixed script: every device initialises; each round's stream has a
// handle of its own from 0x5C000001 on (so that the EndSync lines show whose engine ran), the
// length and cue position of a 1 s 44.1 kHz stereo file with the default cue, and its end sync
// fires during its first poll. After SCRIPTED_ENGINE_ROUNDS rounds (default 1000) the next
// stream cannot be created (error 7), which ends the run in order.
#include <cstdlib>

#include "scripted_playout.h"

namespace {

struct LoadScript {
  LoadScript() {
    const char* text = std::getenv("SCRIPTED_ENGINE_ROUNDS");
    const int rounds = text != nullptr ? std::atoi(text) : 1000;
    scripted::Script script;
    for (int i = 0; i < rounds; ++i) {
      scripted::Round round;
      round.stream = 0x5C000001u + static_cast<HSTREAM>(i);
      round.cuepos = 174636;
      round.length = 176400;
      round.endAtPoll = 1;
      script.rounds.push_back(round);
    }
    scripted::Round last;
    last.stream = 0;
    last.error = 7;
    script.rounds.push_back(last);
    scripted::Reset(std::move(script));
  }
};

const LoadScript load_script;

}  // namespace
