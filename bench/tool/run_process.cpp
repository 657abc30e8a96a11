// `run`: starts a program and watches it from outside, as a user's terminal would see it.
//
// With --lines its standard output is a pseudo-terminal in raw mode, so the program writes every
// line as soon as it is complete, and each line is stamped with the time its read returned. The
// program's process is watched through a pidfd, so its exit is stamped as it happens. The program
// is started and its lines cut as the judge and the sound tests do it (judge/soundkit: PtyProcess,
// LineSplitter).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common.h"
#include "line_filter.h"
#include "pty_process.h"

namespace bench {

namespace {

struct Options {
  std::string lines_path;  // standard output on a pty, lines stamped into this file
  long rounds = 0;         // stop once round rounds+1 has started polling
  double seconds = 0;      // stop after this long
  double cpu_from = -1;    // CPU time of all threads, sampled once a second from cpu_from to
  double cpu_to = -1;      // cpu_to (seconds after the start)
  long sample_every = 0;   // resident memory and descriptors at round 1 and every K-th round
  // Other processes (the sound server's) whose CPU time is sampled too, as one sum.
  std::vector<pid_t> also_pids;
  std::string stderr_path;  // the program's standard error (default /dev/null)
  std::vector<std::string> argv;
};

[[noreturn]] void Usage() {
  std::fprintf(stderr, "endcue-bench run: bad arguments\n");
  std::exit(2);
}

bool ParseOptions(int argc, char** argv, Options* o) {
  int i = 0;
  auto next = [&]() -> char* {
    if (i + 1 >= argc) Usage();
    return argv[++i];
  };
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") {
      for (++i; i < argc; ++i) o->argv.push_back(argv[i]);
      break;
    } else if (a == "--lines") {
      o->lines_path = next();
    } else if (a == "--rounds") {
      o->rounds = std::atol(next());
    } else if (a == "--seconds") {
      o->seconds = std::atof(next());
    } else if (a == "--cpu") {
      o->cpu_from = std::atof(next());
      o->cpu_to = std::atof(next());
    } else if (a == "--also-cpu") {
      // A comma-separated list: PipeWire's server is three processes.
      for (const char* p = next(); *p != '\0';) {
        char* end = nullptr;
        o->also_pids.push_back(static_cast<pid_t>(std::strtol(p, &end, 10)));
        p = *end == ',' ? end + 1 : end;
        if (end == p && *p != '\0') Usage();
      }
    } else if (a == "--sample-every") {
      o->sample_every = std::atol(next());
    } else if (a == "--stderr") {
      o->stderr_path = next();
    } else {
      Usage();
    }
  }
  if (o->argv.empty()) Usage();
  return true;
}

// CPU time of every thread of the process, in nanoseconds (the scheduler's own count, far finer
// than the clock ticks of /proc/PID/stat).
int64_t ProcessCpuNs(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  int64_t total = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(dir + "/" + e->d_name + "/schedstat");
    long long ns = 0;
    if (f >> ns) total += ns;
  }
  closedir(d);
  return total;
}

long ResidentKb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

long OpenDescriptors(pid_t pid) {
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return -1;
  long n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

struct Line {
  int64_t t_ns;
  std::string text;
};

}  // namespace

int RunProcess(int argc, char** argv) {
  Options o;
  ParseOptions(argc, argv, &o);
  const bool use_pty = !o.lines_path.empty();
  // The watcher runs at a real-time priority where it may, so that its own wake-ups add as little
  // as possible to the stamps; the program it starts runs as usual (the policy is reset on fork).
  const sched_param param{20};
  const bool realtime = sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0;

  std::vector<Line> lines;
  lines.reserve(1 << 16);
  const int64_t start = NowNs();
  soundkit::PtyProcess program;
  if (!program.Start(o.argv, "", {}, o.stderr_path, use_pty)) {
    std::fprintf(stderr, "endcue-bench run: %s\n", program.error().c_str());
    return 1;
  }
  const pid_t pid = program.pid();
  const int pidfd = program.exited();
  if (pidfd < 0) {
    std::fprintf(stderr, "endcue-bench run: no process descriptor for the program\n");
    program.Terminate();
    return 1;
  }
  int master = program.output();

  const int64_t stop_at = o.seconds > 0 ? start + static_cast<int64_t>(o.seconds * 1e9) : -1;
  // Moments at which to sample the CPU time; each sample is (when, CPU ns so far).
  std::vector<int64_t> cpu_at;
  if (o.cpu_from >= 0) {
    for (double s = o.cpu_from; s <= o.cpu_to + 1e-9; s += 1) {
      cpu_at.push_back(start + static_cast<int64_t>(s * 1e9));
    }
  }
  struct CpuSample {
    int64_t when, program, other;
  };
  std::vector<CpuSample> cpu_samples;

  soundkit::LineSplitter splitter;
  long round = 0;
  bool exited = false, stopped = false;
  int64_t end = -1;
  char buf[4096];
  while (!exited && !stopped) {
    int64_t deadline = -1;
    const int64_t next_cpu = cpu_samples.size() < cpu_at.size() ? cpu_at[cpu_samples.size()] : -1;
    for (int64_t d : {stop_at, next_cpu}) {
      if (d >= 0 && (deadline < 0 || d < deadline)) deadline = d;
    }
    int timeout = -1;
    if (deadline >= 0) {
      const int64_t left = deadline - NowNs();
      timeout = left <= 0 ? 0 : static_cast<int>((left + 999999) / 1000000);
    }
    pollfd fds[2] = {{pidfd, POLLIN, 0}, {master, POLLIN, 0}};
    const int n = poll(fds, master >= 0 ? 2 : 1, timeout);
    if (n < 0 && errno != EINTR) {
      std::perror("poll");
      break;
    }
    const int64_t now = NowNs();
    if (next_cpu >= 0 && now >= next_cpu) {
      const int64_t cpu = ProcessCpuNs(pid);
      int64_t other = o.also_pids.empty() ? -1 : 0;
      for (const pid_t p : o.also_pids) other += ProcessCpuNs(p);
      cpu_samples.push_back({NowNs(), cpu, other});
    }
    if (stop_at >= 0 && now >= stop_at) stopped = true;
    if (n > 0 && master >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t got = read(master, buf, sizeof buf);
      const int64_t t = NowNs();
      if (got <= 0) {
        master = -1;  // the program and its children have let go of the pty
      } else {
        for (std::string& text : splitter.Feed({buf, static_cast<size_t>(got)})) {
          if (text.rfind("Creating stream (round ", 0) == 0) round = std::atol(text.c_str() + 23);
          lines.push_back({t, text});
          if (o.sample_every > 0 && text == "Starting playback." &&
              (round == 1 || round % o.sample_every == 0)) {
            // Sampled while the round's one stream is open, so the count is the same every time.
            lines.push_back({NowNs(), "#sample round=" + std::to_string(round) +
                                          " rss_kb=" + std::to_string(ResidentKb(pid)) +
                                          " fds=" + std::to_string(OpenDescriptors(pid))});
          }
          if (o.rounds > 0 && round == o.rounds + 1 && text.rfind("Waiting", 0) == 0) {
            stopped = true;
          }
        }
      }
    }
    if (n > 0 && (fds[0].revents & POLLIN)) {
      end = NowNs();
      exited = true;
    }
  }
  if (!exited) {
    end = NowNs();
    kill(pid, SIGTERM);
  }
  int status = 0;
  rusage ru{};
  program.Reap(0, &status, &ru);
  program.ReleaseTerminal();
  if (master >= 0) {
    // Whatever the program wrote just before it ended.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    std::string rest;
    ssize_t got;
    while ((got = read(master, buf, sizeof buf)) > 0) rest.append(buf, static_cast<size_t>(got));
    const int64_t t = NowNs();
    for (std::string& text : splitter.Feed(rest)) lines.push_back({t, std::move(text)});
  }
  program.Close();

  if (use_pty) {
    FILE* f = std::fopen(o.lines_path.c_str(), "w");
    if (f == nullptr) {
      std::perror(o.lines_path.c_str());
      return 1;
    }
    for (const Line& l : lines)
      std::fprintf(f, "%lld\t%s\n", static_cast<long long>(l.t_ns), l.text.c_str());
    std::fclose(f);
  }
  std::printf(
      "start_ns=%lld end_ns=%lld exited=%d status=%d utime_us=%lld stime_us=%lld rounds=%ld "
      "watcher_realtime=%d cpu_samples=",
      static_cast<long long>(start), static_cast<long long>(end), exited ? 1 : 0,
      WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
      static_cast<long long>(ru.ru_utime.tv_sec) * 1000000 + ru.ru_utime.tv_usec,
      static_cast<long long>(ru.ru_stime.tv_sec) * 1000000 + ru.ru_stime.tv_usec, round,
      realtime ? 1 : 0);
  for (size_t i = 0; i < cpu_samples.size(); ++i) {
    std::printf("%s%lld:%lld:%lld", i ? "," : "", static_cast<long long>(cpu_samples[i].when),
                static_cast<long long>(cpu_samples[i].program),
                static_cast<long long>(cpu_samples[i].other));
  }
  std::printf("\n");
  return 0;
}

}  // namespace bench
