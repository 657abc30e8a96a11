// endcue-bench: the measuring half of the benchmark. Each subcommand takes one kind of raw
// measurement and writes it as plain text; bench/analyse.py turns them into the table.
#include <cstdio>
#include <cstring>

#include "common.h"

int main(int argc, char** argv) {
  struct Command {
    const char* name;
    int (*run)(int, char**);
    const char* usage;
  };
  static const Command commands[] = {
      {"run", bench::RunProcess,
       "run [--lines FILE] [--rounds N] [--seconds S] [--cpu FROM TO] [--also-cpu PID[,PID...]] "
       "[--sample-every K]\n"
       "        [--stderr FILE] -- PROGRAM [ARG...]"},
      {"record", bench::Record, "record RAW TIMES [SOURCE]"},
      {"heard", bench::Heard, "heard RAW TIMES SETTLED_NS MIN_SILENCE_FRAMES"},
      {"rounds", bench::Rounds, "rounds RAW TIMES SETTLED_NS MIN_SILENCE_FRAMES LINES_FILE"},
      {"engine-end", bench::EngineEnd, "engine-end COUNT CUE_MS OUT"},
      {"open-cost", bench::OpenCost, "open-cost FILE BYTES REPEATS"},
      {"sleep-overrun", bench::SleepOverrun, "sleep-overrun COUNT"},
  };
  if (argc >= 2) {
    for (const Command& c : commands) {
      if (std::strcmp(argv[1], c.name) == 0) return c.run(argc - 2, argv + 2);
    }
  }
  std::fprintf(stderr, "usage:\n");
  for (const Command& c : commands) std::fprintf(stderr, "  endcue-bench %s\n", c.usage);
  return 2;
}
