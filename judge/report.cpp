/*
 * Turns judged rounds into CSV text, a printed summary and an exit status. WriteCsv builds the
 * header and each row from the same table, kCsvColumns, with CsvField supplying a cell by column
 * name. PrintSummary gathers spreads, verdict counts and causes of trouble from the same results,
 * and PrintOutcome settles pass or fail against the number of rounds asked for. Nothing here
 * changes a result, so the printed figures and the CSV agree.
 */
#include "report.h"

#include <array>
#include <cmath>
#include <fstream>
#include <iterator>

#include "csv_columns.h"

namespace judge {

namespace {

std::string Figure(double value) {
  // NaN means not measured; it becomes an empty cell, which a reader of the CSV can tell from a
  // true 0.000.
  if (std::isnan(value)) return "";
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}

std::string Flag(bool set) {
  return set ? "1" : "0";
}

void PrintSpread(std::FILE* out, const char* what, const soundkit::Spread& s) {
  std::fprintf(out, "%s: median %.3f, p95 %.3f, earliest %.3f, latest %.3f (%zu rounds)\n", what,
               s.median, s.p95, s.lowest, s.highest, s.count);
}

int Passed(const std::vector<RoundResult>& rounds) {
  int passed = 0;
  for (const RoundResult& x : rounds) passed += x.verdict == Verdict::kOk ? 1 : 0;
  return passed;
}

// The counts of verdicts, ok first.
void PrintVerdicts(std::FILE* out, const std::vector<RoundResult>& rounds) {
  // Indexed by the verdict's own value, so kVerdicts must stay above every enumerator.
  std::array<int, kVerdicts> counts{};
  for (const RoundResult& x : rounds) ++counts[static_cast<size_t>(x.verdict)];
  std::fprintf(out, "verdicts:");
  for (int v = 0; v < kVerdicts; ++v) {
    // Steps the order round by one so that the enumerator with the highest value comes first: with
    // five verdicts, 4, 0, 1, 2, 3. A verdict added after that one would take its place at the
    // front.
    const int shown = (v + kVerdicts - 1) % kVerdicts;
    std::fprintf(out, "%s %s %d", v == 0 ? "" : ",", VerdictName(static_cast<Verdict>(shown)),
                 counts[static_cast<size_t>(shown)]);
  }
  std::fprintf(out, "\n");
}

// The rounds that something other than the program may have spoiled, by cause.
void PrintTrouble(std::FILE* out, const std::vector<RoundResult>& rounds, const RunFacts& facts) {
  size_t stalled = 0;
  size_t holes = 0;
  size_t late = 0;
  // The causes are counted apart, so one round can appear under several of them and the three
  // counts may add up to more than the rounds.
  for (const RoundResult& x : rounds) {
    stalled += x.stalled ? 1 : 0;
    holes += x.hole ? 1 : 0;
    late += x.server_late ? 1 : 0;
  }
  if (stalled > 0) {
    std::fprintf(out,
                 "machine stalls of %lld ms or more near %zu rounds (CSV column machine_stall)\n",
                 facts.stall_threshold_ms, stalled);
  }
  if (holes > 0) {
    std::fprintf(out, "the recording lost frames in %zu rounds (CSV column recording_hole)\n",
                 holes);
  }
  if (late > 0) {
    std::fprintf(out,
                 "the sink's blocks came %lld ms or more late in %zu rounds: the server was held "
                 "off (CSV column server_late)\n",
                 static_cast<long long>(kLateBlock.count()), late);
  }
}

}  // namespace

std::string CpuLine(const CpuUse& cpu) {
  // A time that could not be read prints as "unknown", so it is not mistaken for 0.000 s.
  const auto seconds = [](const std::optional<double>& s) {
    return s ? Figure(*s) + " s" : std::string("unknown");
  };
  return "cpu: program " + seconds(cpu.program_s) + ", server " + seconds(cpu.server_s) + ", in " +
         Figure(cpu.run_s) + " s of the program's run";
}

std::string CsvHeader() {
  std::string header;
  for (const CsvColumn& c : kCsvColumns)
    header += (header.empty() ? "" : ",") + std::string(c.name);
  return header;
}

std::optional<std::string> CsvField(const std::string& column, size_t number,
                                    const RoundResult& x) {
  // Each name compared below must match the table's spelling. A column added to the table needs a
  // branch here too, or CsvRow leaves its cells empty.
  const RoundFacts& f = x.facts;
  if (column == "round") return std::to_string(number);
  if (column == "verdict") return VerdictName(x.verdict);
  if (column == "endsync_after_heard_ms") return Figure(x.endsync_after_heard_ms);
  if (column == "start_latency_ms") return Figure(x.start_latency_ms);
  if (column == "sample_diff_pct") return Figure(x.diff_pct);
  if (column == "gain") return Figure(x.gain);
  if (column == "syncs") return std::to_string(f.syncs);
  if (column == "cue_frame") return std::to_string(f.cue);
  // The start and end frames mean something only once a passage was decoded; otherwise the cell
  // stays empty instead of showing a default.
  if (column == "heard_start_frame") return f.heard ? Figure(f.start) : "";
  if (column == "file_last_frame") return std::to_string(f.last);
  if (column == "heard_end_frame") return f.heard ? Figure(f.end) : "";
  if (column == "machine_stall") return Flag(x.stalled);
  if (column == "recording_hole") return Flag(x.hole);
  if (column == "server_late") return Flag(x.server_late);
  return std::nullopt;
}

std::string CsvRow(size_t number, const RoundResult& round) {
  std::string row;
  for (size_t i = 0; i < std::size(kCsvColumns); ++i) {
    // An unknown column still takes its comma, which keeps later cells under their headers. Fields
    // are joined without quotes, so none may hold a comma.
    row += (i == 0 ? "" : ",") + CsvField(kCsvColumns[i].name, number, round).value_or("");
  }
  return row;
}

bool WriteCsv(const std::string& path, const std::vector<RoundResult>& rounds) {
  std::ofstream csv(path);
  // After a failed open the stream stays in its failed state and these writes do nothing, so the
  // test at the end reports that too.
  csv << CsvHeader() << "\n";
  // Rounds are numbered from 1 in the CSV, from 0 in the vector.
  for (size_t r = 0; r < rounds.size(); ++r) csv << CsvRow(r + 1, rounds[r]) << "\n";
  return static_cast<bool>(csv);
}

void PrintSummary(std::FILE* out, const std::vector<RoundResult>& rounds, const RunFacts& facts) {
  // Rounds without a figure are left out, as a NaN would upset the ordering behind a median. The
  // round counts printed with the two spreads can therefore differ from each other and from the
  // total.
  std::vector<double> after;
  std::vector<double> latency;
  for (const RoundResult& x : rounds) {
    if (!std::isnan(x.endsync_after_heard_ms)) after.push_back(x.endsync_after_heard_ms);
    if (!std::isnan(x.start_latency_ms)) latency.push_back(x.start_latency_ms);
  }
  const FileShape& shape = facts.shape;
  std::fprintf(out, "endcue-judge: %s\n", facts.program.c_str());
  std::fprintf(out, "file: %.3f s, %d Hz, %d channels; sink: %d Hz\n",
               double(shape.frames) / shape.rate, shape.rate, shape.channels, facts.sink_rate);
  PrintVerdicts(out, rounds);
  PrintSpread(out, "EndSync after the last sample heard (ms)", soundkit::SpreadOf(after));
  PrintSpread(out, "start latency (ms)", soundkit::SpreadOf(latency));
  // The position bound is a millisecond of file frames, but at least 2: 44.1 frames at 44100 Hz,
  // and 2 for rates below 2000 Hz.
  std::fprintf(out,
               "uncertainty: the sink's clock within %.3f ms (its readings scatter: median %.3f, "
               "p95 %.3f ms); positions within %.1f frames of the file\n",
               soundkit::Ms(soundkit::kHeardUncertainty), facts.clock_scatter.median,
               facts.clock_scatter.p95, std::max(2.0, shape.rate / 1000.0));
  PrintTrouble(out, rounds, facts);
  if (facts.cpu) std::fprintf(out, "%s\n", CpuLine(*facts.cpu).c_str());
  if (!facts.stop_reason.empty()) std::fprintf(out, "stopped: %s\n", facts.stop_reason.c_str());
  // With 20 rounds asked for and 17 judged, this reports 3 of 20.
  if (rounds.size() < static_cast<size_t>(facts.rounds)) {
    std::fprintf(out, "%d of %d rounds not judged: counted as failed\n",
                 facts.rounds - static_cast<int>(rounds.size()), facts.rounds);
  }
}

int PrintOutcome(std::FILE* out, const std::vector<RoundResult>& rounds, const RunFacts& facts) {
  if (facts.recording_failed) {
    std::fprintf(out, "recording failed: %s\n", facts.recording_error.c_str());
  }
  // Failures are counted from the rounds asked for, not from those judged: 20 asked for, 17 judged
  // and 16 ok give 16 passed, 4 failed.
  const int passed = Passed(rounds);
  // Rounds asked for that the program never finished count as failed.
  const int failed = facts.rounds - passed;
  std::fprintf(out, "%d passed, %d failed\n", passed, failed);
  std::fflush(out);
  // The size test also refuses a list longer than asked for, where enough ok rounds could bring
  // failed to 0 beside a bad one. A failed recording gives status 1 whatever the counts say.
  const bool all =
      failed == 0 && rounds.size() == static_cast<size_t>(facts.rounds) && !facts.recording_failed;
  return all ? 0 : 1;
}

}  // namespace judge
