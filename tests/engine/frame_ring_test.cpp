// The ring between the mixer and a real-time data thread, and the triple buffer that hands the data
// thread's state back, on their own: sequences of calls as tables, then a writer and a reader on
// two threads. Every frame carries its number (the low and high halves of it in its two
// samples), so a frame lost, repeated, torn or out of order shows as a wrong number.
#include "audio/frame_ring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <thread>
#include <vector>

#include "audio/latest_value.h"

namespace {

using playout::FrameRing;
using playout::LatestValue;

constexpr unsigned kChannels = 2;

// Frames numbered from `first`.
std::vector<int16_t> Numbered(int64_t first, int64_t frames) {
  std::vector<int16_t> samples;
  for (int64_t n = first; n < first + frames; ++n) {
    samples.push_back(static_cast<int16_t>(n & 0xffff));
    samples.push_back(static_cast<int16_t>((n >> 16) & 0xffff));
  }
  return samples;
}

int64_t NumberOf(const int16_t* frame) {
  return static_cast<uint16_t>(frame[0]) |
         (static_cast<int64_t>(static_cast<uint16_t>(frame[1])) << 16);
}

// --- Sequences of calls on one thread ---

enum class Call { kWrite, kRead, kDiscard };

struct Step {
  Call call;
  int64_t frames;  // asked to write or read
  int64_t done;    // written or read
  int64_t first;   // kRead: the number of the first frame read
  int64_t space;   // Space() after the call
  int64_t unread;  // Unread(read_position()) after the call
};

Step W(int64_t frames, int64_t done, int64_t space, int64_t unread) {
  return {Call::kWrite, frames, done, 0, space, unread};
}
Step R(int64_t frames, int64_t done, int64_t first, int64_t space, int64_t unread) {
  return {Call::kRead, frames, done, first, space, unread};
}
Step D(int64_t space, int64_t unread) {
  return {Call::kDiscard, 0, 0, 0, space, unread};
}

struct SequenceCase {
  const char* name;
  int64_t capacity;
  std::vector<Step> steps;
};

void PrintTo(const SequenceCase& c, std::ostream* os) {
  *os << c.name;
}

const SequenceCase kSequences[] = {
    {"EmptyGivesNothing", 8, {R(4, 0, 0, 8, 0), W(0, 0, 8, 0), R(0, 0, 0, 8, 0)}},
    {"PartialReads", 8, {W(5, 5, 3, 5), R(3, 3, 0, 6, 2), R(3, 2, 3, 8, 0), R(3, 0, 0, 8, 0)}},
    {"PartialWrites", 8, {W(3, 3, 5, 3), W(3, 3, 2, 6), R(6, 6, 0, 8, 0)}},
    // A full ring takes nothing more, and as much as a read has freed.
    {"FullTakesNoMore",
     8,
     {W(8, 8, 0, 8), W(1, 0, 0, 8), R(2, 2, 0, 2, 6), W(3, 2, 0, 8), R(8, 8, 2, 8, 0)}},
    {"MoreThanCapacityAtOnce", 8, {W(20, 8, 0, 8), R(20, 8, 0, 8, 0)}},
    // Writes and reads that cross the end of the storage: in two parts, in order.
    {"WriteWraps", 8, {W(6, 6, 2, 6), R(6, 6, 0, 8, 0), W(6, 6, 2, 6), R(6, 6, 6, 8, 0)}},
    {"FullAcrossTheEnd",
     8,
     {W(5, 5, 3, 5), R(5, 5, 0, 8, 0), W(8, 8, 0, 8), R(3, 3, 5, 3, 5), R(8, 5, 8, 8, 0)}},
    {"ManyTurns",
     3,
     {W(2, 2, 1, 2), R(1, 1, 0, 2, 1), W(2, 2, 0, 3), R(2, 2, 1, 2, 1), W(2, 2, 0, 3),
      R(3, 3, 3, 3, 0), W(3, 3, 0, 3), R(3, 3, 6, 3, 0)}},
    // Discarded frames count as read at once, but free their space only once the reader has
    // skipped them; what is written after them is read.
    {"DiscardSkipsWhatWasWritten", 8, {W(5, 5, 3, 5), D(3, 0), W(2, 2, 1, 2), R(8, 2, 5, 8, 0)}},
    {"DiscardOfAFullRing", 8, {W(8, 8, 0, 8), D(0, 0), W(1, 0, 0, 0), R(4, 0, 0, 8, 0)}},
    {"DiscardAfterPartialRead",
     8,
     {W(6, 6, 2, 6), R(2, 2, 0, 4, 4), D(4, 0), R(8, 0, 0, 8, 0), W(8, 8, 0, 8), R(8, 8, 6, 8, 0)}},
    {"DiscardOfNothing", 8, {D(8, 0), W(3, 3, 5, 3), R(8, 3, 0, 8, 0)}},
};

class FrameRingSequence : public testing::TestWithParam<SequenceCase> {};

TEST_P(FrameRingSequence, GivesWhatWasWrittenInOrder) {
  const SequenceCase& c = GetParam();
  FrameRing ring(c.capacity, kChannels);
  int64_t written = 0;
  for (size_t i = 0; i < c.steps.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "step " << i);
    const Step& step = c.steps[i];
    switch (step.call) {
      case Call::kWrite: {
        const std::vector<int16_t> frames = Numbered(written, step.frames);
        EXPECT_EQ(ring.Write(frames.data(), step.frames), step.done);
        written += step.done;
        break;
      }
      case Call::kRead: {
        // One frame more than asked, which the read must leave as it was.
        std::vector<int16_t> out(static_cast<size_t>(step.frames + 1) * kChannels, -7);
        ASSERT_EQ(ring.Read(out.data(), step.frames), step.done);
        for (int64_t n = 0; n < step.done; ++n) {
          EXPECT_EQ(NumberOf(&out[static_cast<size_t>(n) * kChannels]), step.first + n);
        }
        EXPECT_EQ(out[static_cast<size_t>(step.done) * kChannels], -7);
        break;
      }
      case Call::kDiscard:
        ring.Discard();
        break;
    }
    EXPECT_EQ(ring.Space(), step.space);
    EXPECT_EQ(ring.Unread(ring.read_position()), step.unread);
    EXPECT_EQ(ring.write_position(), written);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, FrameRingSequence, testing::ValuesIn(kSequences),
                         [](const auto& info) { return std::string(info.param.name); });

// The writer counts frames the reader has taken only by a read position it was given: one from
// before the reader's last read counts those frames as unread.
TEST(FrameRing, UnreadByAnEarlierReadPosition) {
  FrameRing ring(16, kChannels);
  const std::vector<int16_t> frames = Numbered(0, 10);
  ring.Write(frames.data(), 10);
  const int64_t before = ring.read_position();
  std::vector<int16_t> out(4 * kChannels);
  ring.Read(out.data(), 4);
  EXPECT_EQ(ring.Unread(before), 10);
  EXPECT_EQ(ring.Unread(ring.read_position()), 6);
  ring.Discard();
  EXPECT_EQ(ring.Unread(before), 0);
}

// --- A writer and a reader on two threads ---

// Runs `write` and `read` each on a thread of its own until both return; each gets the time after
// which it gives up, so that a ring that loses frames fails the test instead of hanging it.
template <typename Write, typename Read>
void OnTwoThreads(Write write, Read read) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::thread writer([&] { write(give_up); });
  read(give_up);
  writer.join();
}

// Chunk sizes that vary from call to call and fall on every place in a small ring.
int64_t ChunkSize(int64_t call, int64_t largest) {
  return 1 + (call * 7919) % largest;
}

TEST(FrameRingTwoThreads, NothingLostOrReordered) {
  constexpr int64_t kFrames = 200000;
  FrameRing ring(61, kChannels);
  const std::vector<int16_t> all = Numbered(0, kFrames);
  OnTwoThreads(
      [&](auto give_up) {
        for (int64_t done = 0, call = 0; done < kFrames;) {
          const int64_t n = std::min(ChunkSize(call++, 37), kFrames - done);
          const int64_t written = ring.Write(&all[static_cast<size_t>(done) * kChannels], n);
          done += written;
          if (written == 0 && std::chrono::steady_clock::now() > give_up) return;
          if (written == 0) std::this_thread::yield();
        }
      },
      [&](auto give_up) {
        std::vector<int16_t> out(64 * kChannels);
        int64_t expected = 0;
        for (int64_t call = 0; expected < kFrames;) {
          const int64_t got = ring.Read(out.data(), ChunkSize(call++, 53));
          for (int64_t n = 0; n < got; ++n, ++expected) {
            ASSERT_EQ(NumberOf(&out[static_cast<size_t>(n) * kChannels]), expected);
          }
          if (got == 0 && std::chrono::steady_clock::now() > give_up) break;
          if (got == 0) std::this_thread::yield();
        }
        EXPECT_EQ(expected, kFrames);
      });
  EXPECT_EQ(ring.read_position(), kFrames);
  EXPECT_EQ(ring.Unread(ring.read_position()), 0);
}

// The writer discards now and then while the reader reads: the reader skips, but never gives a
// frame out of order or one overwritten while it copied it, and gets everything written after the
// last discard.
TEST(FrameRingTwoThreads, DiscardsSkipButNeverReorder) {
  constexpr int64_t kFrames = 100000;
  constexpr int64_t kDiscardsUntil = kFrames - 500;
  FrameRing ring(61, kChannels);
  const std::vector<int16_t> all = Numbered(0, kFrames);
  int64_t discards = 0;
  int64_t last_discard = -1;  // the write position at the last discard
  std::vector<int64_t> read;
  OnTwoThreads(
      [&](auto give_up) {
        for (int64_t done = 0, call = 0; done < kFrames;) {
          const int64_t n = std::min(ChunkSize(call++, 37), kFrames - done);
          const int64_t written = ring.Write(&all[static_cast<size_t>(done) * kChannels], n);
          done += written;
          if ((done < kDiscardsUntil && call % 50 == 0) ||
              (done >= kDiscardsUntil && last_discard < kDiscardsUntil)) {
            ring.Discard();
            ++discards;
            last_discard = done;
          }
          if (written == 0 && std::chrono::steady_clock::now() > give_up) return;
          if (written == 0) std::this_thread::yield();
        }
      },
      [&](auto give_up) {
        std::vector<int16_t> out(64 * kChannels);
        for (int64_t call = 0; read.empty() || read.back() < kFrames - 1;) {
          const int64_t got = ring.Read(out.data(), ChunkSize(call++, 53));
          for (int64_t n = 0; n < got; ++n) {
            const int64_t number = NumberOf(&out[static_cast<size_t>(n) * kChannels]);
            ASSERT_TRUE(read.empty() || number > read.back()) << number << " after " << read.back();
            ASSERT_LT(number, kFrames);
            read.push_back(number);
          }
          if (got == 0 && std::chrono::steady_clock::now() > give_up) break;
          if (got == 0) std::this_thread::yield();
        }
      });
  EXPECT_GT(discards, 10);
  ASSERT_GE(last_discard, kDiscardsUntil);
  // Increasing and ending with kFrames - 1, so each frame from the last discard on was read if
  // there are as many frames from there as numbers.
  const auto from = std::lower_bound(read.begin(), read.end(), last_discard);
  EXPECT_EQ(read.end() - from, kFrames - last_discard);
  EXPECT_LT(static_cast<int64_t>(read.size()), kFrames);  // the discards skipped some
  EXPECT_EQ(ring.read_position(), kFrames);
}

// --- The triple buffer ---

struct Sample {
  int64_t n = 0;
  int64_t triple = 0;   // 3 * n: a value torn between two publications shows
  int64_t inverse = 0;  // ~n
};

Sample SampleOf(int64_t n) {
  return {n, 3 * n, ~n};
}

TEST(LatestValue, GivesTheLastPublished) {
  LatestValue<Sample> value(SampleOf(0));
  EXPECT_EQ(value.Latest().n, 0);
  value.Publish(SampleOf(1));
  EXPECT_EQ(value.Latest().n, 1);
  EXPECT_EQ(value.Latest().n, 1);  // again, with nothing newer
  value.Publish(SampleOf(2));
  value.Publish(SampleOf(3));
  value.Publish(SampleOf(4));
  EXPECT_EQ(value.Latest().n, 4);  // only the last of several
  value.Publish(SampleOf(5));
  EXPECT_EQ(value.Latest().n, 5);
}

// The writer publishes until the reader has seen a thousand different values.
TEST(LatestValue, NeverTornNorOlderOnTwoThreads) {
  constexpr int64_t kChanges = 1000;
  LatestValue<Sample> value(SampleOf(0));
  std::atomic<bool> enough{false};
  std::atomic<bool> done{false};
  int64_t published = 0;
  int64_t last = 0;
  int64_t changes = 0;
  OnTwoThreads(
      [&](auto give_up) {
        while (!enough.load() &&
               (published % 1024 != 0 || std::chrono::steady_clock::now() < give_up)) {
          value.Publish(SampleOf(++published));
        }
        done.store(true);
      },
      [&](auto) {
        for (bool finished = false; !finished;) {
          finished = done.load();  // before the read, so that the last read sees the last value
          const Sample s = value.Latest();
          ASSERT_EQ(s.triple, 3 * s.n);
          ASSERT_EQ(s.inverse, ~s.n);
          ASSERT_GE(s.n, last);
          changes += s.n > last ? 1 : 0;
          last = s.n;
          if (changes >= kChanges) enough.store(true);
        }
      });
  EXPECT_EQ(last, published);
  EXPECT_GE(changes, kChanges);
}

}  // namespace
