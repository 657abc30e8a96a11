/*
 * Works out, from a state and an event alone, the next state and what the server is to be told.
 * Commits and stops mostly just record what is due; a later kSend turns that into cork, flush,
 * uncork and timing flags, so calls made between two sends collapse into one step. Nothing is
 * stored here: the caller has to keep the returned state and carry out the flags.
 */
#include "audio/outputs/pulse_state.h"

namespace playout {

namespace {

using S = StreamState;

// Sets new_run only where no timing request is due yet: the caller counts one more request for
// each, and kStartDue and kRetimeDue already hold theirs.
StreamStep Commit(S state, bool after_dry) {
  switch (state) {
    case S::kIdle:
      return {.next = S::kStartDue, .new_run = true};
    case S::kStartDue:
    case S::kRetimeDue:
      // The timing request already due is sent after every frame not yet sent, these included:
      // it times them whether or not the stream ran dry meanwhile.
      return {.next = state};
    case S::kPlaying:
      return after_dry ? StreamStep{.next = S::kRetimeDue, .new_run = true}
                       : StreamStep{.next = S::kPlaying};
    case S::kCorkDue:
    case S::kConfirmDue:
    case S::kCorkPending:
    case S::kLingerDue:
    case S::kLingering:
      // The server still plays: no uncork, but the cork it was due is not sent.
      return {.next = S::kRetimeDue, .new_run = true};
  }
  return {.next = state};
}

StreamStep Idle(S state, StreamEvent event) {
  const S cork = event == StreamEvent::kIdleUntilHeard  ? S::kConfirmDue
                 : event == StreamEvent::kIdleLingering ? S::kLingerDue
                                                        : S::kCorkDue;
  switch (state) {
    case S::kStartDue:
      // The server was never uncorked: nothing to cork, nothing to wait for.
      return {.next = S::kIdle, .drop_timing = true};
    // The server still plays earlier frames, so a cork is needed, but the timing request has not
    // been sent and can be withdrawn.
    case S::kRetimeDue:
      return {.next = cork, .drop_timing = true};
    // Any timing request has already gone out here, so it is not dropped: its reply still comes
    // and must be counted.
    case S::kPlaying:
      return {.next = cork};
    default:
      return {.next = state};
  }
}

StreamStep Send(S state, const SendInputs& in) {
  const bool f = in.flush_due;
  switch (state) {
    case S::kIdle:
      return {.next = S::kIdle, .flush = f};
    case S::kStartDue:
      return {.next = S::kPlaying, .flush = f, .uncork = true, .ask_timing = true};
    // With a flush due, a stop and a new commit have met before one send: kPlaying, kCorkDue,
    // kRetimeDue. The old queue is dropped between a cork and an uncork, before the new frames are
    // written.
    case S::kRetimeDue:
      return {.next = S::kPlaying, .cork = f, .flush = f, .uncork = f, .ask_timing = true};
    case S::kPlaying:
      return {.next = S::kPlaying, .cork = f, .flush = f, .uncork = f};
    case S::kCorkDue:
      return {.next = S::kIdle, .cork = true, .flush = f};
    case S::kConfirmDue:
      // Waiting for the end takes a known write index to compare with and a queue that is not
      // about to be dropped; failing either, the cork goes out now.
      if (in.end_known && !f) return {.next = S::kCorkPending, .ask_end = true};
      return {.next = S::kIdle, .ask_end = in.end_known, .cork = true, .flush = f};
    case S::kCorkPending:
      if (f) return {.next = S::kIdle, .cork = true, .flush = true};
      return {.next = S::kCorkPending};
    case S::kLingerDue:
      // What is left after the end is silence: flushed, the next play starts at once.
      return {.next = S::kLingering, .flush = f, .linger = true};
    case S::kLingering:
      return {.next = S::kLingering, .flush = f};
  }
  return {.next = state};
}

}  // namespace

StreamStep Next(StreamState state, StreamEvent event, const SendInputs& send) {
  switch (event) {
    case StreamEvent::kCommit:
      return Commit(state, false);
    case StreamEvent::kCommitAfterDry:
      return Commit(state, true);
    case StreamEvent::kIdle:
    case StreamEvent::kIdleUntilHeard:
    case StreamEvent::kIdleLingering:
      return Idle(state, event);
    case StreamEvent::kSend:
      return Send(state, send);
    case StreamEvent::kEndHeard:
      if (state == S::kCorkPending) return {.next = S::kIdle, .cork = true, .flush = true};
      return {.next = state};
    case StreamEvent::kLingerOver:
      // A new play does not cancel the timer. Its commit has moved kLingering on to kRetimeDue, so
      // a late ring changes nothing instead of corking that play.
      if (state == S::kLingering) return {.next = S::kIdle, .cork = true, .flush = true};
      return {.next = state};
  }
  return {.next = state};
}

// Tells whether the mixer has stopped, not whether the server has: in kCorkDue or kLingering, for
// one, the server's stream still runs. kStartDue counts as not corked although its uncork is yet
// to be sent.
bool Corked(StreamState state) {
  return state == S::kIdle || state == S::kCorkDue || state == S::kConfirmDue ||
         state == S::kCorkPending || state == S::kLingerDue || state == S::kLingering;
}

// Returns string literals, which the caller must not free; a value that no case names gives "?".
const char* Name(StreamState state) {
  switch (state) {
    case S::kIdle:
      return "Idle";
    case S::kStartDue:
      return "StartDue";
    case S::kRetimeDue:
      return "RetimeDue";
    case S::kPlaying:
      return "Playing";
    case S::kCorkDue:
      return "CorkDue";
    case S::kConfirmDue:
      return "ConfirmDue";
    case S::kCorkPending:
      return "CorkPending";
    case S::kLingerDue:
      return "LingerDue";
    case S::kLingering:
      return "Lingering";
  }
  return "?";
}

const char* Name(StreamEvent event) {
  switch (event) {
    case StreamEvent::kCommit:
      return "Commit";
    case StreamEvent::kCommitAfterDry:
      return "CommitAfterDry";
    case StreamEvent::kIdle:
      return "Idle";
    case StreamEvent::kIdleUntilHeard:
      return "IdleUntilHeard";
    case StreamEvent::kSend:
      return "Send";
    case StreamEvent::kIdleLingering:
      return "IdleLingering";
    case StreamEvent::kEndHeard:
      return "EndHeard";
    case StreamEvent::kLingerOver:
      return "LingerOver";
  }
  return "?";
}

}  // namespace playout
