// The sound-server output's timing requests (pa_stream_update_timing_info) as one count: those due,
// to be sent with a run's frames at the mixer's next Send, those sent with no reply yet, and one a
// timer is to ask again. Replies come in order, and only the reply to the latest request times the
// stream: an earlier one knows nothing of the frames sent after it. While any is outstanding, every
// frame written counts as unheard, and the server's messages wake the mixer (pulse_output.cpp).
// Pure, so that its rules are tested as a table; the output calls it under its state lock, once
// for each event:
//
//   event                           outstanding          timer due   asked again
//   Due      a run, or an end       +1                   -           0
//   Sent     libpulse refused it    -1                   -           -
//   Answered                        -1; latest at 0      -           -
//   AskLater a reply too early      +1                   set         +1
//   TimerRang                       (the ask follows)    cleared     -
//   Stopped  nothing plays          -1 with d; -1 when   cleared     -
//                                   the timer was due
//
// A request libpulse refuses, as on a lost device, gets no reply. A cork or a flush leaves the
// requests sent as they are: their replies still come.
#pragma once

namespace playout {

class TimingRequests {
 public:
  // At most `max_asked_again` times per run or end does a reply too early ask again.
  explicit TimingRequests(int max_asked_again) : max_asked_again_(max_asked_again) {}

  // Frames that begin a run (StreamStep's r), or an end to be heard, want a request: sent with the
  // frames, or at once for an end. The asking again starts anew.
  void Due();
  // A request that was due, or the timer's, handed to libpulse; `sent` false when it refused it
  // (a lost device): no reply comes.
  void Sent(bool sent);
  // A reply came; true when it answers the latest request, none due, sent or to be asked after it.
  bool Answered();
  // Whether a reply too early may still be asked again.
  bool MayAskAgain() const { return asked_again_ < max_asked_again_; }
  // A reply came too early: a timer is set to ask again.
  void AskLater();
  // The timer rang: true when it is to ask now (Sent follows); false when Stopped came since.
  bool TimerRang();
  // Nothing plays any more: the request that was due is not sent when `dropped` (StreamStep's d),
  // and the timer's is not asked.
  void Stopped(bool dropped);

  // Whether a reply is awaited.
  bool awaited() const { return outstanding_ > 0; }

 private:
  void Forget() {
    if (outstanding_ > 0) --outstanding_;
  }

  const int max_asked_again_;
  int outstanding_ = 0;     // due, sent without a reply, or the timer's
  bool timer_due_ = false;  // a timer is to ask again; it may outlive a Stopped
  int asked_again_ = 0;     // times asked again since the last Due
};

}  // namespace playout
