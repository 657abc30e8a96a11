/*
 * Keeps one count, raised by Due and AskLater, lowered by replies, refusals and stops, so that a
 * reply counts only once nothing else is outstanding.
 */
#include "audio/outputs/pulse_requests.h"

namespace playout {

void TimingRequests::Due() {
  ++outstanding_;
  asked_again_ = 0;
}

void TimingRequests::Sent(bool sent) {
  if (!sent) Forget();
}

bool TimingRequests::Answered() {
  // With two outstanding, the first reply leaves 1 and returns false.
  Forget();
  return outstanding_ == 0;
}

void TimingRequests::AskLater() {
  ++outstanding_;
  ++asked_again_;
  timer_due_ = true;
}

bool TimingRequests::TimerRang() {
  if (!timer_due_) return false;
  timer_due_ = false;
  return true;
}

void TimingRequests::Stopped(bool dropped) {
  if (dropped) Forget();
  if (timer_due_) {
    timer_due_ = false;
    Forget();
  }
}

}  // namespace playout
