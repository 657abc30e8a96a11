// The sound-server output's playback stream as one state: whether it is to play, whether the
// server has been told, and which timing requests that calls for. The output's calls (Commit,
// Idle) only note what the server is to be told; the mixer tells it all at once (Send in
// pulse_output.cpp), in the order of StreamStep's messages. Next is pure, so that the table below
// is tested as a table.
//
// A stream starts corked. A play uncorks it and writes its first frames where the last play's
// ended (the read position: the queue is empty or was flushed while corked), and asks for the
// timing, in one go. Once nothing plays it is corked again, so that the server is asked for
// nothing and the mixer is never woken to feed silence. On a blind server (see pulse_clock.h) the
// end came from an estimate that a late server can outrun: the cork then waits until a reply shows
// the end heard.
//
//   state          Commit        CommitAfterDry  Idle          IdleUntilHeard  EndHeard
//   kIdle          kStartDue r   kStartDue r     -             -               -
//   kStartDue      -             -               kIdle d       kIdle d         -
//   kRetimeDue     -             -               kCorkDue d    kConfirmDue d   -
//   kPlaying       -             kRetimeDue r    kCorkDue      kConfirmDue     -
//   kCorkDue       kRetimeDue r  kRetimeDue r    -             -               -
//   kConfirmDue    kRetimeDue r  kRetimeDue r    -             -               -
//   kCorkPending   kRetimeDue r  kRetimeDue r    -             -               kIdle: C F
//
// r: a new run, whose frames are timed by a fresh request; d: the timing request that was due is
// not sent; -: nothing changes. Send tells the server, in this order, E: note where the end is and
// ask the timing until it is heard, C: cork, F: flush, U: uncork, (the frames), T: ask the timing.
// With f a flush is due, with k the stream's write index is known:
//
//   state          Send
//   kIdle          kIdle; F if f
//   kStartDue      kPlaying; F if f, U, T
//   kRetimeDue     kPlaying; C F U if f, T
//   kPlaying       kPlaying; C F U if f
//   kCorkDue       kIdle; C, F if f
//   kConfirmDue    kCorkPending; E                   if k and not f
//                  kIdle; E if k, C, F if f          otherwise
//   kCorkPending   kCorkPending; with f: kIdle; C F
//
// A flush due (a stream freed before its end) is a field of its own, not a state: a start may
// follow it before Send, and the server then drops what it held before it takes the new frames.
#pragma once

namespace playout {

enum class StreamState {
  kIdle,         // corked here and at the server
  kStartDue,     // frames after a cork: the server is to uncork, take them and be asked the timing
  kRetimeDue,    // playing at the server; frames that begin a new run: write and ask the timing
  kPlaying,      // uncorked at both ends; frames are written as they come
  kCorkDue,      // nothing plays: the server is to be corked
  kConfirmDue,   // nothing plays after an estimated end: the cork is to wait until it is heard
  kCorkPending,  // asking the timing until the server has played the end; then it is corked
};

enum class StreamEvent {
  kCommit,          // frames committed
  kCommitAfterDry,  // frames committed after the server reported that the stream ran dry
  kIdle,            // nothing plays; the server may stop at once
  kIdleUntilHeard,  // nothing plays, the end estimated on a blind server
  kSend,            // the mixer tells the server what is due
  kEndHeard,        // a reply shows the end heard, or the output asks no more
};

// What Send reads besides the state.
struct SendInputs {
  bool flush_due = false;  // the server is to drop what it holds
  bool end_known = false;  // the stream's write index is known (for E)
};

// A transition: the state after it and what it asks of the output.
struct StreamStep {
  StreamState next;
  bool new_run = false;      // a timing request is due for frames that begin a run (r)
  bool drop_timing = false;  // a timing request that was due is not sent (d)
  // The server's messages, in the order they are sent.
  bool ask_end = false;     // E: note where the end is; ask the timing until it is heard
  bool cork = false;        // C
  bool flush = false;       // F
  bool uncork = false;      // U
  bool ask_timing = false;  // T: after the frames
};

StreamStep Next(StreamState state, StreamEvent event, const SendInputs& send = {});

// Whether nothing is to play: the states after Idle.
bool Corked(StreamState state);

// For test names and messages.
const char* Name(StreamState state);
const char* Name(StreamEvent event);

}  // namespace playout
