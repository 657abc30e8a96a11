// The rounds of endcue-judge's CSV, read by the names of its columns' table
// (judge/csv_columns.tsv), for the tests that run the judge as a process.
#pragma once

#include <cmath>
#include <string>
#include <vector>

namespace testkit {

struct JudgedRound {
  std::string verdict;
  double endsync_after_heard_ms = NAN;  // none where nothing was heard
  // The machine stopped near it (machine_stall), the recording lost frames in it
  // (recording_hole), or the server was held off in it (server_late): what was heard there may
  // show the machine, not the program.
  bool unjudgeable = false;
  // Each of these alone.
  bool machine_stall = false;
  bool recording_hole = false;
  bool server_late = false;
};

// One entry per row after the header; none where the file cannot be read or its header is not
// the table's names in order.
std::vector<JudgedRound> ReadJudgeCsv(const std::string& path);

}  // namespace testkit
