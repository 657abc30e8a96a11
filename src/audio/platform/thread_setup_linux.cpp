// Thread set-up on Linux: the smallest timer slack, so that timed sleeps end when asked rather than
// up to 50 us later (the kernel's default, rounded up for ordinary threads), and a real-time
// priority for the mixer, so that a busy machine does not delay its wake-ups by whole scheduler
// slices. Both are refused silently where the process may not have them (no CAP_SYS_NICE, no
// RLIMIT_RTPRIO): the mixer then runs at the ordinary priority.
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>

#include "audio/platform/thread_setup.h"

namespace playout {

namespace {

// Above every ordinary thread, low among the real-time priorities (1 to 99): the mixer only feeds
// the sound server's or the driver's own threads.
constexpr int kMixerPriority = 10;

void UseSmallestTimerSlack() {
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

}  // namespace

void SetUpStartingThread() {
  UseSmallestTimerSlack();
}

void SetUpMixerThread() {
  pthread_setname_np(pthread_self(), "playout-mixer");
  UseSmallestTimerSlack();
  sched_param param{};
  param.sched_priority = kMixerPriority;
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

}  // namespace playout
