// Checking what endcue wrote to standard output against the form of its lines and rounds.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace transcript {

// The length line of a round of the standard test file (testkit::SoundSpec{}: 1 s, 44100 Hz, two
// channels of 16 bits, 176400 bytes) at the default cue of 990 ms: frame 43659 of 4 bytes.
inline const std::string kLengthLine = "Length is 176400, cuepos is 174636";

struct Summary {
  std::vector<std::string> lines;  // the complete lines, without CR LF
  std::string tail;                // bytes after the last CR LF (a cut line)
  int created = 0;                 // "Creating stream (round %d)" lines
  int started = 0;                 // "Starting playback." lines
  int ended_sync = 0;              // "EndSync (channel %u)" lines
  std::set<unsigned long> channels;
  bool failed_creation = false;  // the last line reports a failed stream creation
  std::string creation_error;    // its code
};

// Checks `text` as the output of a run on the no-sound device: "Using device %d" first, then
// rounds numbered from 1, each "Creating stream", then either the failure line (which must be the
// last) or the length line `length_line`, "Starting playback." and one or more "Waiting..."
// lines; "EndSync" lines anywhere after a round's start, never more of them than rounds started,
// each with a channel of its own. Every line ends with CR LF. With `cut` the text may end inside
// a line or a round, as when the process was killed. Failures are reported through gtest;
// returns what was found.
Summary Check(const std::string& text, const std::string& first_line,
              const std::string& length_line, bool cut);

// The text as a terminal shows it, without what wine's console on a pseudo-terminal wraps each
// line in: its terminal control sequences (soundkit::WithoutControlSequences) and every CR.
std::string WithoutConsoleCodes(const std::string& text);

}  // namespace transcript
