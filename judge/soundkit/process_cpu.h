// The CPU time a running process has used so far, from the kernel's account of it: what the judge
// reports of the sound server's processes, which are not its children.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace soundkit {

// User and system time, in clock ticks, from the text of /proc/PID/stat (its fields 14 and 15,
// counted after the command name in parentheses, which may itself hold spaces and parentheses);
// none where the text is not such a line.
std::optional<long long> CpuTicksOfStat(const std::string& stat);

// The CPU seconds that process `pid` has used, all its threads, to the clock tick; none where it
// is gone.
std::optional<double> ProcessCpuSeconds(pid_t pid);

}  // namespace soundkit
