// Shared bits of the bench tool: one clock for every timestamp, and the subcommands.
#pragma once

#include <time.h>

#include <cstdint>

namespace bench {

// CLOCK_MONOTONIC in nanoseconds: the clock of every timestamp the tool writes, the same clock the
// engine's steady_clock reads, and comparable between the tool's processes.
inline int64_t NowNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

int RunProcess(int argc, char** argv);
int Record(int argc, char** argv);
int Heard(int argc, char** argv);
int Rounds(int argc, char** argv);
int EngineEnd(int argc, char** argv);
int OpenCost(int argc, char** argv);
int SleepOverrun(int argc, char** argv);

}  // namespace bench
