// The sound-server output's playback stream as one state: whether it is to play, whether the
// server has been told, and which timing requests that calls for. The output's calls (Commit,
// Idle) only note what the server is to be told; the mixer tells it all at once (Send in
// pulse_output.cpp), in the order of StreamStep's messages. Next is pure, so that the table below
// is tested as a table.
//
// A stream starts corked. A play uncorks it and writes its first frames where the last play's
// ended (the read position: the queue is empty or was flushed while corked), and asks for the
// timing, in one go. Once nothing plays after an end heard, the stream lingers: it stays uncorked
// with nothing queued, and the server, whose prebuffer of one frame makes it wait for frames,
// reads nothing of it until the next play's frames come or the output's timer corks it (what was
// left after the end, silence, is flushed meanwhile, so that a play soon after starts at once). A
// program that plays a short sound every tenth of a second then costs the server neither a cork nor
// an uncork per play. A stream freed before its end is corked at once, and so is one on a blind
// server (see pulse_clock.h), whose end came from an estimate that a late server can outrun: its
// cork waits until a reply shows the end heard.
//
//   state          Commit        CommitAfterDry  Idle          IdleUntilHeard  IdleLingering
//   kIdle          kStartDue r   kStartDue r     -             -               -
//   kStartDue      -             -               kIdle d       kIdle d         kIdle d
//   kRetimeDue     -             -               kCorkDue d    kConfirmDue d   kLingerDue d
//   kPlaying       -             kRetimeDue r    kCorkDue      kConfirmDue     kLingerDue
//   kCorkDue       kRetimeDue r  kRetimeDue r    -             -               -
//   kConfirmDue    kRetimeDue r  kRetimeDue r    -             -               -
//   kCorkPending   kRetimeDue r  kRetimeDue r    -             -               -
//   kLingerDue     kRetimeDue r  kRetimeDue r    -             -               -
//   kLingering     kRetimeDue r  kRetimeDue r    -             -               -
//
// EndHeard takes kCorkPending to kIdle with C F, LingerOver kLingering to kIdle with C F; each
// changes nothing in any other state.
//
// r: a new run, whose frames are timed by a fresh request; d: the timing request that was due is
// not sent; -: nothing changes. Send tells the server, in this order, E: note where the end is and
// ask the timing until it is heard, C: cork, F: flush, U: uncork, (the frames), T: ask the timing;
// L sets the output's timer that ends the linger. With f a flush is due, with k the stream's
// write index is known:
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
//   kLingerDue     kLingering; F if f, L
//   kLingering     kLingering; F if f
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
  kLingerDue,    // nothing plays after an end heard: the linger's timer is to be set
  kLingering,    // uncorked, nothing queued, until the next play or the timer's cork
};

enum class StreamEvent {
  kCommit,          // frames committed
  kCommitAfterDry,  // frames committed after the server reported that the stream ran dry
  kIdle,            // nothing plays; the server may stop at once
  kIdleUntilHeard,  // nothing plays, the end estimated on a blind server
  kIdleLingering,   // nothing plays after an end heard: the stream may stay uncorked a while
  kSend,            // the mixer tells the server what is due
  kEndHeard,        // a reply shows the end heard, or the output asks no more
  kLingerOver,      // the linger's timer has run out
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
  bool linger = false;      // L: the output's own, no message
  bool ask_timing = false;  // T: after the frames
};

StreamStep Next(StreamState state, StreamEvent event, const SendInputs& send = {});

// Whether nothing is to play: the states after Idle.
bool Corked(StreamState state);

// For test names and messages.
const char* Name(StreamState state);
const char* Name(StreamEvent event);

}  // namespace playout
