// The sound-server output's timing requests on their own: sequences of events as the output
// meets them, with whether a reply is awaited after each and what a reply or the timer decides.
#include "audio/outputs/pulse_requests.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using playout::TimingRequests;

enum class Op {
  kDue,          // a run's frames, or an end to hear, want a request
  kSent,         // libpulse took it
  kRefused,      // libpulse refused it (a lost device)
  kReply,        // a reply came; `result`: it is the latest
  kAskLater,     // a reply too early: the timer set
  kTimer,        // the timer rang; `result`: it asks now
  kStopped,      // nothing plays any more
  kStoppedDrop,  // nothing plays any more, the request due dropped (StreamStep's d)
};

struct Step {
  Op op;
  bool awaited;         // after the step
  bool result = false;  // of kReply and kTimer
};

struct SequenceCase {
  const char* name;
  std::vector<Step> steps;
};

void PrintTo(const SequenceCase& c, std::ostream* os) {
  *os << c.name;
}

const char* OpName(Op op) {
  switch (op) {
    case Op::kDue:
      return "Due";
    case Op::kSent:
      return "Sent";
    case Op::kRefused:
      return "Refused";
    case Op::kReply:
      return "Reply";
    case Op::kAskLater:
      return "AskLater";
    case Op::kTimer:
      return "Timer";
    case Op::kStopped:
      return "Stopped";
    case Op::kStoppedDrop:
      return "StoppedDrop";
  }
  return "?";
}

constexpr bool kAwaited = true;
constexpr bool kNone = false;
constexpr bool kYes = true;
constexpr bool kNo = false;

const SequenceCase kSequences[] = {
    {"APlaysReplyTimesIt",
     {{Op::kDue, kAwaited}, {Op::kSent, kAwaited}, {Op::kReply, kNone, kYes}}},
    {"AReplyToAnEarlierRequestWaitsForTheLatest",
     {{Op::kDue, kAwaited},
      {Op::kSent, kAwaited},
      {Op::kDue, kAwaited},
      {Op::kSent, kAwaited},
      {Op::kReply, kAwaited, kNo},
      {Op::kReply, kNone, kYes}}},
    {"AReplyWhileANewRunsRequestIsDueWaitsForIt",
     {{Op::kDue, kAwaited},
      {Op::kSent, kAwaited},
      {Op::kDue, kAwaited},
      {Op::kReply, kAwaited, kNo},
      {Op::kSent, kAwaited},
      {Op::kReply, kNone, kYes}}},
    {"ARefusedRequestAwaitsNothing", {{Op::kDue, kAwaited}, {Op::kRefused, kNone}}},
    {"ARefusedRequestLeavesTheOneInFlight",
     {{Op::kDue, kAwaited},
      {Op::kSent, kAwaited},
      {Op::kDue, kAwaited},
      {Op::kRefused, kAwaited},
      {Op::kReply, kNone, kYes}}},
    {"AStopDropsTheRequestDue", {{Op::kDue, kAwaited}, {Op::kStoppedDrop, kNone}}},
    {"AStopLeavesARequestInFlightToItsReply",
     {{Op::kDue, kAwaited},
      {Op::kSent, kAwaited},
      {Op::kStopped, kAwaited},
      {Op::kReply, kNone, kYes}}},
    {"ATooEarlyReplyIsAskedAgainByTheTimer",
     {{Op::kDue, kAwaited},
      {Op::kSent, kAwaited},
      {Op::kReply, kNone, kYes},
      {Op::kAskLater, kAwaited},
      {Op::kTimer, kAwaited, kYes},
      {Op::kSent, kAwaited},
      {Op::kReply, kNone, kYes}}},
    {"TheTimerRingsOnceOnly",
     {{Op::kDue, kAwaited},
      {Op::kSent, kAwaited},
      {Op::kReply, kNone, kYes},
      {Op::kAskLater, kAwaited},
      {Op::kTimer, kAwaited, kYes},
      {Op::kTimer, kAwaited, kNo}}},
    {"TheTimersAskOnALostDeviceAwaitsNothing",
     {{Op::kDue, kAwaited},
      {Op::kSent, kAwaited},
      {Op::kReply, kNone, kYes},
      {Op::kAskLater, kAwaited},
      {Op::kTimer, kAwaited, kYes},
      {Op::kRefused, kNone}}},
    {"AStopCancelsTheTimer",
     {{Op::kDue, kAwaited},
      {Op::kSent, kAwaited},
      {Op::kReply, kNone, kYes},
      {Op::kAskLater, kAwaited},
      {Op::kStopped, kNone},
      {Op::kTimer, kNone, kNo}}},
    {"AStopWithARequestDueCancelsBoth",
     {{Op::kDue, kAwaited},
      {Op::kSent, kAwaited},
      {Op::kReply, kNone, kYes},
      {Op::kAskLater, kAwaited},
      {Op::kDue, kAwaited},
      {Op::kStoppedDrop, kNone},
      {Op::kTimer, kNone, kNo}}},
    // The timer of a stopped run rings in the next one: the next run's request counts alone.
    {"ACancelledTimerAsksNothingInTheNextRun",
     {{Op::kDue, kAwaited},
      {Op::kSent, kAwaited},
      {Op::kReply, kNone, kYes},
      {Op::kAskLater, kAwaited},
      {Op::kStopped, kNone},
      {Op::kDue, kAwaited},
      {Op::kTimer, kAwaited, kNo},
      {Op::kSent, kAwaited},
      {Op::kReply, kNone, kYes}}},
    // A run that starts while the timer is set (a play after an end on a blind server): the
    // run's reply waits for the timer's, which is asked after it.
    {"ANewRunWhileTheTimerIsSetWaitsForTheTimersReply",
     {{Op::kDue, kAwaited},
      {Op::kSent, kAwaited},
      {Op::kReply, kNone, kYes},
      {Op::kAskLater, kAwaited},
      {Op::kDue, kAwaited},
      {Op::kSent, kAwaited},
      {Op::kReply, kAwaited, kNo},
      {Op::kTimer, kAwaited, kYes},
      {Op::kSent, kAwaited},
      {Op::kReply, kNone, kYes}}},
    // Nothing outstanding: a reply (none is asked that way) leaves the count at none, and a
    // request after it is awaited until its reply.
    {"AReplyToNothingOwesNothing",
     {{Op::kReply, kNone, kYes},
      {Op::kStoppedDrop, kNone},
      {Op::kDue, kAwaited},
      {Op::kSent, kAwaited},
      {Op::kReply, kNone, kYes}}},
};

class SequenceTest : public testing::TestWithParam<SequenceCase> {};

TEST_P(SequenceTest, AwaitsAndTakesRepliesAsTheRulesSay) {
  TimingRequests requests(50);
  int index = 0;
  for (const Step& step : GetParam().steps) {
    SCOPED_TRACE(testing::Message() << "step " << index++ << ": " << OpName(step.op));
    switch (step.op) {
      case Op::kDue:
        requests.Due();
        break;
      case Op::kSent:
        requests.Sent(true);
        break;
      case Op::kRefused:
        requests.Sent(false);
        break;
      case Op::kReply:
        EXPECT_EQ(requests.Answered(), step.result);
        break;
      case Op::kAskLater:
        requests.AskLater();
        break;
      case Op::kTimer:
        EXPECT_EQ(requests.TimerRang(), step.result);
        break;
      case Op::kStopped:
        requests.Stopped(false);
        break;
      case Op::kStoppedDrop:
        requests.Stopped(true);
        break;
    }
    EXPECT_EQ(requests.awaited(), step.awaited);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, SequenceTest, testing::ValuesIn(kSequences),
                         [](const auto& info) { return std::string(info.param.name); });

// A run, or an end, asks again a bounded number of times; the next one starts the count anew.
TEST(AskAgainTest, StopsAtTheLimitAndStartsAnewWithEachRunOrEnd) {
  TimingRequests requests(3);
  requests.Due();
  requests.Sent(true);
  for (int asked = 0; asked < 3; ++asked) {
    ASSERT_TRUE(requests.MayAskAgain()) << "asked " << asked;
    EXPECT_TRUE(requests.Answered());
    requests.AskLater();
    EXPECT_TRUE(requests.TimerRang());
    requests.Sent(true);
  }
  EXPECT_FALSE(requests.MayAskAgain());
  // A stop leaves the count to the next Due: a cork after the end keeps its limit.
  requests.Stopped(false);
  EXPECT_FALSE(requests.MayAskAgain());
  requests.Due();
  EXPECT_TRUE(requests.MayAskAgain());
}

}  // namespace
