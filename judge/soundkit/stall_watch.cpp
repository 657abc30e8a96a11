/*
 * Runs one thread for each processor this process may use, each sleeping 1 ms at a time and noting
 * the gap when it wakes too late. The constructor starts them, the destructor sets stop_ and joins
 * them, and Stalls copies the shared list under the lock the threads take to add to it.
 */
#include "stall_watch.h"

#include <pthread.h>
#include <sched.h>

namespace soundkit {

StallWatch::StallWatch(ServerKind kind)
    : threshold_(ThresholdFor(kind)), realtime_(kind == ServerKind::kPipeWire) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &allowed)) threads_.emplace_back(&StallWatch::Run, this, cpu);
    }
  }
  // With no list of processors to go by, one thread still watches, tied to none.
  if (threads_.empty()) threads_.emplace_back(&StallWatch::Run, this, -1);
}

StallWatch::~StallWatch() {
  stop_.store(true);
  for (std::thread& t : threads_) t.join();
}

void StallWatch::Run(int cpu) {
  if (cpu >= 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    // Where it cannot be kept there, it watches whichever processor it runs on.
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
  }
  if (realtime_) {
    sched_param param{};
    param.sched_priority = sched_get_priority_max(SCHED_FIFO);
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);  // refused: a normal priority
  }
  Clock::time_point last = Clock::now();
  while (!stop_.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const Clock::time_point now = Clock::now();
    // With a threshold of 4 ms, a wake 5 ms after the last one is noted and one after 4.9 ms is
    // not.
    if (now - last - std::chrono::milliseconds(1) >= threshold_) {
      std::lock_guard guard(stalls_lock_);
      stalls_.push_back({last, now});
    }
    last = now;
  }
}

std::vector<StallWatch::Stall> StallWatch::Stalls() const {
  std::lock_guard guard(stalls_lock_);
  return stalls_;
}

}  // namespace soundkit
