/*
 * Loads the judge's CSV into one record per row. The header must equal the column table exactly
 * before a row is read, and cells are then found by column name, so the positions follow the
 * table. An unreadable file and a foreign header both give an empty result, with no test failure
 * recorded here.
 */
#include "testkit/judge_csv.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "csv_columns.h"

namespace testkit {
namespace {

// std::getline yields no field after a final comma, so that one is added by hand: "a,,b," gives
// "a", "", "b", "".
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  std::stringstream in(line);
  for (std::string field; std::getline(in, field, ',');) fields.push_back(field);
  if (!line.empty() && line.back() == ',') fields.emplace_back();
  return fields;
}

}  // namespace

std::vector<JudgedRound> ReadJudgeCsv(const std::string& path) {
  std::vector<JudgedRound> rounds;
  std::ifstream csv(path);
  std::string line;
  if (!std::getline(csv, line)) return rounds;
  // The columns of judge/csv_columns.tsv, in its order, or the file is not the judge's.
  std::vector<std::string> header;
  for (const judge::CsvColumn& c : judge::kCsvColumns) header.emplace_back(c.name);
  if (Fields(line) != header) return rounds;
  auto column = [&](const std::string& name) {
    return static_cast<size_t>(std::find(header.begin(), header.end(), name) - header.begin());
  };
  const size_t verdict = column("verdict");
  const size_t endsync = column("endsync_after_heard_ms");
  const size_t stall = column("machine_stall");
  const size_t hole = column("recording_hole");
  const size_t late = column("server_late");
  while (std::getline(csv, line)) {
    const std::vector<std::string> fields = Fields(line);
    // A row shorter than the header reads as empty in its missing columns.
    auto field = [&](size_t i) { return i < fields.size() ? fields[i] : std::string(); };
    JudgedRound r;
    r.verdict = field(verdict);
    // An empty cell leaves the field at NAN, so comparisons with it are false.
    if (!field(endsync).empty()) r.endsync_after_heard_ms = std::stod(field(endsync));
    r.machine_stall = field(stall) == "1";
    r.recording_hole = field(hole) == "1";
    r.server_late = field(late) == "1";
    r.unjudgeable = r.machine_stall || r.recording_hole || r.server_late;
    rounds.push_back(r);
  }
  return rounds;
}

}  // namespace testkit
