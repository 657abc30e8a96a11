// The sound-server output's stream state on its own: each transition of the table in
// pulse_state.h, and whole plays walked through it with the messages the server gets.
#include "audio/outputs/pulse_state.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

namespace {

using playout::Corked;
using playout::Next;
using playout::SendInputs;
using playout::StreamEvent;
using playout::StreamState;
using playout::StreamStep;
using E = StreamEvent;
using S = StreamState;

// A step's messages to the server in the order they are sent, and its counts, as one string:
// "E C F U L T" for the messages (L: the linger's timer set), "r" for a new run, "d" for a dropped
// request.
std::string Actions(const StreamStep& step) {
  std::string out;
  const auto add = [&](bool on, const char* what) {
    if (!on) return;
    if (!out.empty()) out += ' ';
    out += what;
  };
  add(step.new_run, "r");
  add(step.drop_timing, "d");
  add(step.ask_end, "E");
  add(step.cork, "C");
  add(step.flush, "F");
  add(step.uncork, "U");
  add(step.linger, "L");
  add(step.ask_timing, "T");
  return out;
}

struct TransitionCase {
  const char* name;
  S state;
  E event;
  SendInputs send;
  S next;
  const char* actions;
};

void PrintTo(const TransitionCase& c, std::ostream* os) {
  *os << c.name;
}

constexpr SendInputs kPlain{};
constexpr SendInputs kFlush{.flush_due = true};
constexpr SendInputs kEndKnown{.end_known = true};
constexpr SendInputs kFlushEndKnown{.flush_due = true, .end_known = true};

const TransitionCase kTransitions[] = {
    // Frames committed.
    {"IdleCommitStarts", S::kIdle, E::kCommit, kPlain, S::kStartDue, "r"},
    {"IdleCommitAfterDryStarts", S::kIdle, E::kCommitAfterDry, kPlain, S::kStartDue, "r"},
    {"StartDueCommitJoins", S::kStartDue, E::kCommit, kPlain, S::kStartDue, ""},
    {"StartDueCommitAfterDryJoinsTheRunDue", S::kStartDue, E::kCommitAfterDry, kPlain, S::kStartDue,
     ""},
    {"RetimeDueCommitJoins", S::kRetimeDue, E::kCommit, kPlain, S::kRetimeDue, ""},
    {"RetimeDueCommitAfterDryJoinsTheRunDue", S::kRetimeDue, E::kCommitAfterDry, kPlain,
     S::kRetimeDue, ""},
    {"PlayingCommitFollows", S::kPlaying, E::kCommit, kPlain, S::kPlaying, ""},
    {"PlayingCommitAfterDryIsTimedAgain", S::kPlaying, E::kCommitAfterDry, kPlain, S::kRetimeDue,
     "r"},
    {"CorkDueCommitKeepsTheServerPlaying", S::kCorkDue, E::kCommit, kPlain, S::kRetimeDue, "r"},
    {"ConfirmDueCommitKeepsTheServerPlaying", S::kConfirmDue, E::kCommit, kPlain, S::kRetimeDue,
     "r"},
    {"CorkPendingCommitKeepsTheServerPlaying", S::kCorkPending, E::kCommit, kPlain, S::kRetimeDue,
     "r"},
    {"CorkPendingCommitAfterDry", S::kCorkPending, E::kCommitAfterDry, kPlain, S::kRetimeDue, "r"},
    {"LingerDueCommitKeepsTheServerPlaying", S::kLingerDue, E::kCommit, kPlain, S::kRetimeDue, "r"},
    {"LingeringCommitPlaysWithoutAnUncork", S::kLingering, E::kCommit, kPlain, S::kRetimeDue, "r"},
    {"LingeringCommitAfterDry", S::kLingering, E::kCommitAfterDry, kPlain, S::kRetimeDue, "r"},
    // Nothing plays any more.
    {"StartDueIdleNeverReachesTheServer", S::kStartDue, E::kIdle, kPlain, S::kIdle, "d"},
    {"StartDueIdleUntilHeardHasNothingToHear", S::kStartDue, E::kIdleUntilHeard, kPlain, S::kIdle,
     "d"},
    {"RetimeDueIdleCorks", S::kRetimeDue, E::kIdle, kPlain, S::kCorkDue, "d"},
    {"RetimeDueIdleUntilHeard", S::kRetimeDue, E::kIdleUntilHeard, kPlain, S::kConfirmDue, "d"},
    {"PlayingIdleCorks", S::kPlaying, E::kIdle, kPlain, S::kCorkDue, ""},
    {"PlayingIdleUntilHeard", S::kPlaying, E::kIdleUntilHeard, kPlain, S::kConfirmDue, ""},
    {"PlayingIdleLingers", S::kPlaying, E::kIdleLingering, kPlain, S::kLingerDue, ""},
    {"RetimeDueIdleLingers", S::kRetimeDue, E::kIdleLingering, kPlain, S::kLingerDue, "d"},
    {"StartDueIdleLingeringNeverReachesTheServer", S::kStartDue, E::kIdleLingering, kPlain,
     S::kIdle, "d"},
    {"IdleIdleStays", S::kIdle, E::kIdle, kPlain, S::kIdle, ""},
    {"CorkDueIdleLingeringStays", S::kCorkDue, E::kIdleLingering, kPlain, S::kCorkDue, ""},
    {"LingeringIdleStays", S::kLingering, E::kIdle, kPlain, S::kLingering, ""},
    {"CorkDueIdleUntilHeardStays", S::kCorkDue, E::kIdleUntilHeard, kPlain, S::kCorkDue, ""},
    {"ConfirmDueIdleStays", S::kConfirmDue, E::kIdle, kPlain, S::kConfirmDue, ""},
    {"CorkPendingIdleStays", S::kCorkPending, E::kIdle, kPlain, S::kCorkPending, ""},
    // The mixer tells the server.
    {"IdleSendsNothing", S::kIdle, E::kSend, kPlain, S::kIdle, ""},
    {"IdleSendsALateFlush", S::kIdle, E::kSend, kFlush, S::kIdle, "F"},
    {"StartDueUncorksThenAsks", S::kStartDue, E::kSend, kPlain, S::kPlaying, "U T"},
    {"StartDueFlushesFirst", S::kStartDue, E::kSend, kFlush, S::kPlaying, "F U T"},
    {"RetimeDueOnlyAsks", S::kRetimeDue, E::kSend, kPlain, S::kPlaying, "T"},
    {"RetimeDueFlushesThroughACork", S::kRetimeDue, E::kSend, kFlush, S::kPlaying, "C F U T"},
    {"PlayingSendsOnlyFrames", S::kPlaying, E::kSend, kPlain, S::kPlaying, ""},
    {"PlayingFlushesThroughACork", S::kPlaying, E::kSend, kFlush, S::kPlaying, "C F U"},
    {"CorkDueCorks", S::kCorkDue, E::kSend, kPlain, S::kIdle, "C"},
    {"CorkDueCorksAndFlushes", S::kCorkDue, E::kSend, kFlush, S::kIdle, "C F"},
    {"ConfirmDueAsksUntilHeard", S::kConfirmDue, E::kSend, kEndKnown, S::kCorkPending, "E"},
    {"ConfirmDueWithoutAnEndCorks", S::kConfirmDue, E::kSend, kPlain, S::kIdle, "C"},
    {"ConfirmDueWithAFlushCorksAtOnce", S::kConfirmDue, E::kSend, kFlushEndKnown, S::kIdle,
     "E C F"},
    {"ConfirmDueWithAFlushNoEnd", S::kConfirmDue, E::kSend, kFlush, S::kIdle, "C F"},
    {"CorkPendingWaits", S::kCorkPending, E::kSend, kEndKnown, S::kCorkPending, ""},
    {"CorkPendingWithAFlushCorks", S::kCorkPending, E::kSend, kFlush, S::kIdle, "C F"},
    {"LingerDueSetsTheTimer", S::kLingerDue, E::kSend, kPlain, S::kLingering, "L"},
    {"LingerDueFlushesTheRestWithoutACork", S::kLingerDue, E::kSend, kFlush, S::kLingering, "F L"},
    {"LingeringSendsNothing", S::kLingering, E::kSend, kPlain, S::kLingering, ""},
    {"LingeringFlushesWithoutACork", S::kLingering, E::kSend, kFlush, S::kLingering, "F"},
    // A reply shows the end heard.
    {"CorkPendingEndHeardCorksAndFlushes", S::kCorkPending, E::kEndHeard, kPlain, S::kIdle, "C F"},
    {"PlayingEndHeardIsNoNews", S::kPlaying, E::kEndHeard, kPlain, S::kPlaying, ""},
    {"IdleEndHeardIsNoNews", S::kIdle, E::kEndHeard, kPlain, S::kIdle, ""},
    {"LingeringEndHeardIsNoNews", S::kLingering, E::kEndHeard, kPlain, S::kLingering, ""},
    // The linger's timer runs out.
    {"LingeringOverCorksAndFlushes", S::kLingering, E::kLingerOver, kPlain, S::kIdle, "C F"},
    // A timer of an earlier linger, before this one's is set: the cork waits for this one's.
    {"LingerDueOverWaitsForItsOwnTimer", S::kLingerDue, E::kLingerOver, kPlain, S::kLingerDue, ""},
    {"PlayingLingerOverIsNoNews", S::kPlaying, E::kLingerOver, kPlain, S::kPlaying, ""},
    {"CorkPendingLingerOverIsNoNews", S::kCorkPending, E::kLingerOver, kPlain, S::kCorkPending, ""},
};

class TransitionTest : public testing::TestWithParam<TransitionCase> {};

TEST_P(TransitionTest, GoesToItsStateWithItsMessages) {
  const TransitionCase& c = GetParam();
  const StreamStep step = Next(c.state, c.event, c.send);
  EXPECT_EQ(step.next, c.next) << playout::Name(step.next);
  EXPECT_EQ(Actions(step), c.actions);
}

INSTANTIATE_TEST_SUITE_P(Table, TransitionTest, testing::ValuesIn(kTransitions),
                         [](const auto& info) { return std::string(info.param.name); });

constexpr S kAllStates[] = {S::kIdle,        S::kStartDue,  S::kRetimeDue,
                            S::kPlaying,     S::kCorkDue,   S::kConfirmDue,
                            S::kCorkPending, S::kLingerDue, S::kLingering};

// What the output relies on beyond single cells: frames always make the stream play, Idle always
// makes it corked, and a message is only sent by Send, once the end is heard or the linger over.
TEST(StreamStateTest, CommitPlaysIdleCorksAndOnlySendTalksToTheServer) {
  for (const S s : kAllStates) {
    SCOPED_TRACE(playout::Name(s));
    for (const E e : {E::kCommit, E::kCommitAfterDry}) {
      const StreamStep step = Next(s, e);
      EXPECT_FALSE(Corked(step.next));
      // One timing request per run: where one is due already, it times these frames too.
      const bool request_due = s == S::kStartDue || s == S::kRetimeDue;
      EXPECT_EQ(step.new_run, Corked(s) || (e == E::kCommitAfterDry && !request_due));
      EXPECT_FALSE(step.cork || step.flush || step.uncork || step.linger || step.ask_end ||
                   step.ask_timing);
    }
    for (const E e : {E::kIdle, E::kIdleUntilHeard, E::kIdleLingering}) {
      const StreamStep step = Next(s, e);
      EXPECT_TRUE(Corked(step.next));
      EXPECT_FALSE(step.cork || step.flush || step.uncork || step.linger || step.ask_end ||
                   step.ask_timing);
    }
    // The timer is set only where the stream lingers, and only a linger ends by it.
    for (const SendInputs in : {kPlain, kFlush}) {
      EXPECT_EQ(Next(s, E::kSend, in).linger, s == S::kLingerDue);
    }
    if (s != S::kLingering) {
      EXPECT_EQ(Next(s, E::kLingerOver).next, s);
    }
    // Send never changes whether the stream is to play.
    for (const SendInputs in : {kPlain, kFlush, kEndKnown, kFlushEndKnown}) {
      EXPECT_EQ(Corked(Next(s, E::kSend, in).next), Corked(s));
    }
  }
}

// --- Whole plays, as the output's calls come ---

struct Call {
  E event;
  SendInputs send = {};
};

struct PlayCase {
  const char* name;
  std::vector<Call> calls;
  // Each call's actions, joined by " | ".
  const char* actions;
  S end;
};

void PrintTo(const PlayCase& c, std::ostream* os) {
  *os << c.name;
}

const PlayCase kPlays[] = {
    // PulseAudio: a play, more frames, the end with silence left to flush, the linger, the cork.
    {"PulseAudioPlay",
     {{E::kCommit},
      {E::kSend},
      {E::kCommit},
      {E::kSend},
      {E::kIdleLingering},
      {E::kSend, kFlush},
      {E::kLingerOver}},
     "r | U T |  |  |  | F L | C F",
     S::kIdle},
    // Plays closer together than the linger: one uncork for all of them, no cork between.
    {"PulseAudioPlaysInARow",
     {{E::kCommit},
      {E::kSend},
      {E::kIdleLingering},
      {E::kSend},
      {E::kCommit},
      {E::kSend},
      {E::kIdleLingering},
      {E::kSend},
      {E::kCommit},
      {E::kSend}},
     "r | U T |  | L | r | T |  | L | r | T",
     S::kPlaying},
    // A stream freed before its end: corked at once, what it left flushed.
    {"PulseAudioFreedCorksAtOnce",
     {{E::kCommit}, {E::kSend}, {E::kIdle}, {E::kSend, kFlush}},
     "r | U T |  | C F",
     S::kIdle},
    // PipeWire: the cork waits until a reply shows the end heard.
    {"PipeWirePlay",
     {{E::kCommit}, {E::kSend}, {E::kIdleUntilHeard}, {E::kSend, kEndKnown}, {E::kEndHeard}},
     "r | U T |  | E | C F",
     S::kIdle},
    // The next play starts while the cork still waits: the server plays on, the clock is retaken.
    {"PipeWirePlayBeforeTheEndIsHeard",
     {{E::kCommit},
      {E::kSend},
      {E::kIdleUntilHeard},
      {E::kSend, kEndKnown},
      {E::kCommit},
      {E::kSend},
      {E::kEndHeard}},
     "r | U T |  | E | r | T | ",
     S::kPlaying},
    // A stream freed before its end, and a start before the mixer told the server: the flush
    // goes first, then the new frames play.
    {"FreedThenStartedAtOnce",
     {{E::kCommit}, {E::kSend}, {E::kIdle}, {E::kCommit}, {E::kSend, kFlush}},
     "r | U T |  | r | C F U T",
     S::kPlaying},
    // Started and stopped before the mixer told the server anything: it hears nothing of it.
    {"StartedAndStoppedUnsent",
     {{E::kCommit}, {E::kIdleUntilHeard}, {E::kSend}},
     "r | d | ",
     S::kIdle},
    // The stream ran dry during a play: the frames after it are timed afresh, without a cork.
    {"RanDryDuringAPlay",
     {{E::kCommit}, {E::kSend}, {E::kCommitAfterDry}, {E::kSend}, {E::kIdle}, {E::kSend}},
     "r | U T | r | T |  | C",
     S::kIdle},
    // The server's note that the stream ran dry comes between two commits before the mixer has
    // sent: one request was asked for, and one is sent.
    {"RanDryBeforeTheStartWasSent",
     {{E::kCommit}, {E::kCommitAfterDry}, {E::kSend}},
     "r |  | U T",
     S::kPlaying},
    {"RanDryBeforeTheRetimeWasSent",
     {{E::kCommit}, {E::kSend}, {E::kCommitAfterDry}, {E::kCommitAfterDry}, {E::kSend}},
     "r | U T | r |  | T",
     S::kPlaying},
};

class PlayTest : public testing::TestWithParam<PlayCase> {};

TEST_P(PlayTest, SendsWhatEachCallAskedInOrder) {
  const PlayCase& c = GetParam();
  S state = S::kIdle;
  std::string actions;
  for (size_t i = 0; i < c.calls.size(); ++i) {
    const StreamStep step = Next(state, c.calls[i].event, c.calls[i].send);
    if (i > 0) actions += " | ";
    actions += Actions(step);
    state = step.next;
  }
  EXPECT_EQ(actions, c.actions);
  EXPECT_EQ(state, c.end) << playout::Name(state);
}

INSTANTIATE_TEST_SUITE_P(Plays, PlayTest, testing::ValuesIn(kPlays),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
