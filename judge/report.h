// What the judge reports: the CSV (its columns from csv_columns.tsv), the summary on standard
// output and the last line with the exit status. The plot is drawn from the CSV by plot.py.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "round_judging.h"
#include "timeline.h"

namespace judge {

// The CSV's header line, the table's names in order.
std::string CsvHeader();
// One column's field of a round (`number` from 1); none for a name not in the table.
std::optional<std::string> CsvField(const std::string& column, size_t number,
                                    const RoundResult& round);
// One round's line, its fields in the table's order.
std::string CsvRow(size_t number, const RoundResult& round);
// The header and a line per round; false when the file cannot be written.
bool WriteCsv(const std::string& path, const std::vector<RoundResult>& rounds);

// The CPU time of the program (with the children it waited for) and of the sound server's
// processes, from the program's start to its end; none where it could not be read.
struct CpuUse {
  std::optional<double> program_s;
  std::optional<double> server_s;
  double run_s = 0;  // the program's run, wall-clock seconds
};

// The summary's line of it: "cpu: program P s, server S s, in R s of the program's run", each
// figure to the millisecond, "unknown" for one not read.
std::string CpuLine(const CpuUse& cpu);

// What the summary tells beside the rounds.
struct RunFacts {
  std::string program;  // the command line
  FileShape shape;
  int sink_rate = 44100;
  int rounds = 20;  // asked for
  long long stall_threshold_ms = 15;
  soundkit::Spread clock_scatter;  // of the sink clock's readings, ms
  std::string stop_reason;
  bool recording_failed = false;
  std::string recording_error;
  std::optional<CpuUse> cpu;
};

// The kLateBlock of the server_late column.
constexpr std::chrono::milliseconds kLateBlock{1};

// Prints the summary: the counts per verdict, the figures, the uncertainty, what may have spoiled
// rounds, the CPU used, why the run stopped, and how many rounds were not judged.
void PrintSummary(std::FILE* out, const std::vector<RoundResult>& rounds, const RunFacts& facts);
// Prints a failed recording and "N passed, N failed"; the exit status: 0 only when every round
// asked for was judged ok and the recording held, else 1.
int PrintOutcome(std::FILE* out, const std::vector<RoundResult>& rounds, const RunFacts& facts);

}  // namespace judge
