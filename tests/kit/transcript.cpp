/*
 * Checks endcue's printed output against the order its lines must come in, and sums up what
 * happened. Check first splits the text at CR LF, then judges the unfinished tail, then walks the
 * complete lines through a small state machine. The first line out of order records a test failure
 * and ends the walk, so the summary then covers only the lines before it. A separate helper
 * reduces console output to plain text.
 */
#include "transcript.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string_view>

#include "line_filter.h"

namespace transcript {

namespace {

// Whether `cut` is the start of some line of this form, where '#' stands for a number (a minus and
// one or more digits); a CR may follow the whole form, when the cut fell between CR and LF.
bool IsStartOf(std::string_view cut, std::string_view form) {
  size_t i = 0;
  for (size_t j = 0; j < form.size(); ++j) {
    // The cut ran out while everything so far matched, so it is a start of the form. This also
    // guards the cut[i] reads below.
    if (i == cut.size()) return true;
    if (form[j] != '#') {
      if (cut[i++] != form[j]) return false;
      continue;
    }
    // A cut right after the minus still counts as a start. Otherwise at least one digit is needed,
    // and the whole run is taken: "Length is 12" uses up its digits here and is accepted at the
    // following comma.
    if (cut[i] == '-' && ++i == cut.size()) return true;
    if (!std::isdigit(static_cast<unsigned char>(cut[i]))) return false;
    while (i < cut.size() && std::isdigit(static_cast<unsigned char>(cut[i]))) ++i;
  }
  const std::string_view rest = cut.substr(i);
  return rest.empty() || rest == "\r";
}

// The number in `line` when it is `before`, a number (a minus and one or more digits) and `after`.
std::optional<std::string> NumberIn(const std::string& line, std::string_view before,
                                    std::string_view after = "") {
  std::string_view rest = line;
  if (!rest.starts_with(before) || !rest.ends_with(after)) return std::nullopt;
  // Without this, `before` and `after` could match overlapping characters of a short line and the
  // subtraction below would wrap around.
  if (rest.size() < before.size() + after.size()) return std::nullopt;
  rest = rest.substr(before.size(), rest.size() - before.size() - after.size());
  const std::string_view digits = rest.starts_with('-') ? rest.substr(1) : rest;
  if (digits.empty()) return std::nullopt;
  for (const char c : digits) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  // Returned as text, with its minus, so callers can compare it exactly or look at the sign.
  return std::string(rest);
}

// Used only for a cut tail; complete lines are checked more strictly by the states in Check.
constexpr std::string_view kForms[] = {"Using device #",
                                       "Creating stream (round #)",
                                       "Length is #, cuepos is #",
                                       "Starting playback.",
                                       "Waiting... isPlaying=#",
                                       "EndSync (channel #)",
                                       "BASS_StreamCreateFile error #"};

}  // namespace

Summary Check(const std::string& text, const std::string& first_line,
              const std::string& length_line, bool cut) {
  Summary s;
  size_t start = 0;
  // What follows the last CR LF becomes the tail; it is empty when the output ends properly.
  for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    s.lines.push_back(text.substr(start, end - start));
  }
  s.tail = text.substr(start);
  for (size_t i = 0; i < s.lines.size(); ++i) {
    if (s.lines[i].find_first_of("\r\n") != std::string::npos) {
      ADD_FAILURE() << "line " << i + 1
                    << " holds a lone CR or LF: " << testing::PrintToString(s.lines[i]);
      return s;
    }
  }
  // A complete output may have no tail. A cut one may stop anywhere, but its tail must still begin
  // some known line.
  if (!cut) {
    EXPECT_EQ(s.tail, "") << "output does not end with CR LF";
  } else if (!s.tail.empty()) {
    bool known = false;
    for (std::string_view form : kForms) known = known || IsStartOf(s.tail, form);
    EXPECT_TRUE(known) << "the cut last line is no start of a line: "
                       << testing::PrintToString(s.tail);
  }

  // Each state names what the next line may be, EndSync lines aside. A round runs from kCreating
  // through kOpened and kStarting to kWaiting, which asks for one waiting line; after it come more
  // of them or the next round.
  enum class Next { kFirst, kCreating, kOpened, kStarting, kWaiting, kWaitingOrCreating, kNothing };
  Next next = Next::kFirst;
  for (size_t i = 0; i < s.lines.size(); ++i) {
    const std::string& line = s.lines[i];
    const auto fail = [&](const char* expected) {
      ADD_FAILURE() << "line " << i + 1 << ": expected " << expected << ", got "
                    << testing::PrintToString(line) << "\nwhole output:\n"
                    << text;
    };
    const auto waiting = NumberIn(line, "Waiting... isPlaying=");
    // Handled outside the states, because an EndSync may fall between any two lines once its round
    // has started, even after a failed creation. It leaves `next` unchanged.
    if (const auto channel = NumberIn(line, "EndSync (channel ", ")")) {
      ++s.ended_sync;
      if (s.ended_sync > s.started) {
        fail("no EndSync before its round started");
        return s;
      }
      // insert reports false for a channel seen before, so each EndSync needs a new, non-negative
      // number.
      if (channel->starts_with('-') || !s.channels.insert(std::stoul(*channel)).second) {
        fail("a channel of its own");
        return s;
      }
      continue;
    }
    switch (next) {
      case Next::kFirst:
        if (line != first_line) {
          fail(first_line.c_str());
          return s;
        }
        next = Next::kCreating;
        break;
      case Next::kWaitingOrCreating:
        if (waiting) break;
        [[fallthrough]];
      case Next::kCreating:
        // Rounds count up from 1 without gaps: with two created, only "Creating stream (round 3)"
        // passes. A line of another form gives nullopt, which equals no string.
        if (NumberIn(line, "Creating stream (round ", ")") != std::to_string(s.created + 1)) {
          {
            fail("the next round's \"Creating stream\"");
            return s;
          }
        }
        ++s.created;
        next = Next::kOpened;
        break;
      case Next::kOpened:
        if (const auto code = NumberIn(line, "BASS_StreamCreateFile error ")) {
          s.failed_creation = true;
          s.creation_error = *code;
          // A failed creation ends the run: no further line but an EndSync is accepted.
          next = Next::kNothing;
        } else if (line == length_line) {
          next = Next::kStarting;
        } else {
          {
            fail(("the failure line or " + length_line).c_str());
            return s;
          }
        }
        break;
      case Next::kStarting:
        if (line != "Starting playback.") {
          fail("\"Starting playback.\"");
          return s;
        }
        ++s.started;
        next = Next::kWaiting;
        break;
      case Next::kWaiting:
        if (!waiting) {
          fail("\"Waiting...\"");
          return s;
        }
        next = Next::kWaitingOrCreating;
        break;
      case Next::kNothing: {
        fail("nothing after the failure line");
        return s;
      }
    }
  }
  // The walk may end in any state, so an output that stops early, even an empty one, passes here;
  // callers judge completeness by the counts.
  return s;
}

std::string WithoutConsoleCodes(const std::string& text) {
  std::string plain = soundkit::WithoutControlSequences(text);
  // Dropping every CR leaves lines ended by LF alone, so this result is not for Check, which
  // splits at CR LF.
  std::erase(plain, '\r');
  return plain;
}

}  // namespace transcript
