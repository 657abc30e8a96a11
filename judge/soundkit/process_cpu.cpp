/*
 * Turns a process's stat text into CPU seconds: the text is read whole, its tick counts are parsed
 * and summed, and the sum is divided by the system's ticks per second.
 */
#include "process_cpu.h"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>

namespace soundkit {

std::optional<long long> CpuTicksOfStat(const std::string& stat) {
  const size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  // After the name: field 3 (the state) onwards, so utime and stime are the 12th and 13th.
  std::istringstream fields(stat.substr(name_end + 1));
  std::string field;
  for (int i = 3; i <= 13 && fields >> field; ++i) {
  }
  long long utime = -1;
  long long stime = -1;
  if (!(fields >> utime >> stime) || utime < 0 || stime < 0) return std::nullopt;
  return utime + stime;
}

std::optional<double> ProcessCpuSeconds(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  // A process that is gone leaves the stream unopened and the text empty, so no ')' is found and
  // the result is none.
  const std::string stat{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  const std::optional<long long> ticks = CpuTicksOfStat(stat);
  if (!ticks) return std::nullopt;
  return double(*ticks) / double(sysconf(_SC_CLK_TCK));
}

}  // namespace soundkit
