/*
 * Turns the judge's command line into checked options, and the measurements of one round into a
 * single verdict. The functions share no state and work on their arguments alone. Parsing comes
 * first, since the tolerances it accepts become the limits that a round is later judged by. For
 * each round, the moment its EndSync is awaited from is worked out from what was heard, and the
 * delay measured against the sound is then one of the facts that decide the verdict.
 */
#include "judging.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace judge {

const char kUsage[] =
    "usage: endcue-judge [--server pulse|pipewire] [--sink-rate HZ] [--rounds N] [--timeout-s S]\n"
    "                    [--start-s S] [--early-ms MS] [--late-ms MS] [--csv FILE] [--plot "
    "FILE.png]\n"
    "                    [--length-s S] [--rate HZ] [--channels N] [--dir DIR]\n"
    "                    -- PROGRAM [ARGUMENTS...]\n";

namespace {

// The whole text must be a number: "12x" leaves a rest and is refused, and "inf", "nan" or an
// overflowing "1e999" fail the finite test. Empty text needs its own check, because strtod would
// consume nothing and leave a valid-looking 0.
std::optional<double> Number(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (*end != '\0' || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Judges the value and not the spelling, so "2e1" is 20 while "2.5" is refused. The bound of 1e9
// keeps the cast within int.
std::optional<int> Whole(const std::string& text) {
  const std::optional<double> value = Number(text);
  if (!value || *value != std::floor(*value) || std::fabs(*value) > 1e9) return std::nullopt;
  return static_cast<int>(*value);
}

}  // namespace

// Accepted values are stored at once, so a repeated option keeps its last value and an error
// leaves the earlier ones set. Help returns immediately, before later arguments are checked.
ParseResult ParseOptions(const std::vector<std::string>& args, Options* options,
                         std::string* error) {
  size_t i = 0;
  auto fail = [&](const std::string& why) {
    *error = why;
    return ParseResult::kUsageError;
  };
  for (; i < args.size(); ++i) {
    const std::string& name = args[i];
    if (name == "--") {
      ++i;
      break;
    }
    if (name == "-h" || name == "--help") return ParseResult::kHelp;
    if (!name.starts_with("--"))
      return fail("unexpected argument " + name + " (PROGRAM goes after --)");
    if (i + 1 >= args.size()) return fail(name + " needs a value");
    // The next argument is taken as the value whatever it looks like, so "--csv --" names a file
    // and does not begin the program.
    const std::string& value = args[++i];
    // Both readings are tried for every option; for a text such as a file name they are simply
    // empty, and the numeric branches test for that before using them.
    const std::optional<double> number = Number(value);
    const std::optional<int> whole = Whole(value);
    auto positive = [&](double limit) { return number && *number > 0 && *number <= limit; };
    if (name == "--server") {
      if (value != "pulse" && value != "pipewire")
        return fail("--server takes pulse or pipewire, not " + value);
      options->server = value;
    } else if (name == "--sink-rate" || name == "--rate") {
      if (!whole || *whole < 8000 || *whole > 384000) {
        return fail(name + " takes a rate from 8000 to 384000 Hz, not " + value);
      }
      (name == "--rate" ? options->rate : options->sink_rate) = *whole;
    } else if (name == "--rounds") {
      if (!whole || *whole < 1) return fail("--rounds takes a whole number of 1 or more");
      options->rounds = *whole;
    } else if (name == "--timeout-s") {
      if (!positive(3600)) return fail("--timeout-s takes seconds above 0, up to 3600");
      options->timeout_s = *number;
    } else if (name == "--start-s") {
      if (!number || *number < 0 || *number > 3600) {
        return fail("--start-s takes seconds, 0 or more, up to 3600");
      }
      options->start_s = *number;
    } else if (name == "--early-ms" || name == "--late-ms") {
      if (!number || *number < 0) return fail(name + " takes milliseconds, 0 or more");
      (name == "--early-ms" ? options->early_ms : options->late_ms) = *number;
    } else if (name == "--length-s") {
      if (!positive(600)) return fail("--length-s takes seconds above 0, up to 600");
      options->length_s = *number;
    } else if (name == "--channels") {
      // The position code lives in the relation of two channels.
      if (!whole || *whole < 2 || *whole > 8) return fail("--channels takes 2 to 8");
      options->channels = *whole;
    } else if (name == "--csv") {
      options->csv = value;
    } else if (name == "--plot") {
      options->plot = value;
    } else if (name == "--dir") {
      options->dir = value;
    } else {
      return fail("unknown option " + name);
    }
  }
  // After "--" the index stands on the program's name. Without one it has reached the end, so the
  // program stays empty and the next check reports it.
  options->program.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())),
                          args.end());
  if (options->program.empty()) return fail("no PROGRAM given after --");
  // Checked only after the loop because length and rate may come in either order: 0.0001 s at 8000
  // Hz is 0.8 frames and is refused.
  if (options->length_s * options->rate < 2) return fail("the file must have 2 frames or more");
  return ParseResult::kRun;
}

const char* VerdictName(Verdict verdict) {
  switch (verdict) {
    case Verdict::kSilent:
      return "silent";
    case Verdict::kWrongCue:
      return "wrong-cue";
    case Verdict::kTruncated:
      return "truncated";
    case Verdict::kMissing:
      return "missing";
    case Verdict::kDouble:
      return "double";
    case Verdict::kEarly:
      return "early";
    case Verdict::kLate:
      return "late";
    case Verdict::kOk:
      return "ok";
  }
  return "?";
}

// The first test that matches decides, so their order matters. A value exactly on a limit still
// passes.
Verdict Judge(const RoundFacts& facts, const Limits& limits) {
  if (!facts.heard) return Verdict::kSilent;
  if (std::fabs(facts.start - static_cast<double>(facts.cue)) > limits.position_frames) {
    return Verdict::kWrongCue;
  }
  // Only an end that comes too soon counts. With a last frame of 44099 and a tolerance of 44, an
  // end at 44055 passes and one at 44054 is truncated.
  if (facts.end < static_cast<double>(facts.last) - limits.position_frames) {
    return Verdict::kTruncated;
  }
  // Without a sync the delay has no meaning, so the count is tested first.
  if (facts.syncs == 0 || facts.endsync_after_heard_ms > limits.timeout_ms) {
    return Verdict::kMissing;
  }
  if (facts.syncs > 1) return Verdict::kDouble;
  // A negative delay means that the sync came before the end of the sound: with a limit of 0.5 ms,
  // -0.8 is early.
  if (facts.endsync_after_heard_ms < -limits.early_ms) return Verdict::kEarly;
  if (facts.endsync_after_heard_ms > limits.late_ms) return Verdict::kLate;
  return Verdict::kOk;
}

// For a one-second file first heard at 10.0 s, a last sample at 10.9 gives 10.9, while sound still
// going at 14.0 gives 11.0. With nothing heard, a start at 10.0 and a tail of 0.25 s give 10.25.
soundkit::Clock::time_point RoundEnd(soundkit::Clock::time_point started,
                                     soundkit::Clock::duration tail,
                                     const std::optional<HeardTimes>& heard,
                                     soundkit::Clock::duration file_length) {
  if (!heard) return started + tail;
  return std::min(heard->last, heard->first + file_length);
}

}  // namespace judge
