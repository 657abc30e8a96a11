/*
 * Plays a script of rounds through the ten `BASS_` functions and logs each call. A call goes
 * through `Enter`, sets or reads `last_error`, and may take its answer from the current round.
 * `BASS_StreamCreateFile` alone moves on to the next round, so functions that read the round need
 * a stream created first. `BASS_ChannelSetSync` keeps the procedure that `Fire` later calls,
 * during play or during a poll. `Reset` has to come before anything else, because it maps the log;
 * the script and counters are ordinary globals, of which a forked child changes only its own copy.
 */
#include "scripted_playout.h"

#include <sys/mman.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#include "driver/driver.h"

// The driver's callback, to name it in Describe. Weak, so that the stand-in also builds as a
// library of its own (scripted_library.cpp), apart from the driver: the address is null there.
extern void EndSync(HSYNC handle, DWORD channel, DWORD data, void* user) __attribute__((weak));

namespace scripted {

namespace {

constexpr int kCapacity = 4096;

// Lives in a shared anonymous mapping made before the fork, so that the parent sees what the
// child records.
struct Log {
  // Goes on counting past `kCapacity`, so it can exceed the number of entries kept.
  std::atomic<int> count{0};
  Call calls[kCapacity];
};

// Null until the first `Reset`; later ones reuse the same mapping.
Log* shared_log = nullptr;

// The child's own state; only the driver's main thread and the joined callback threads touch it.
Script script;
int last_error = 0;
// Starts at -1 so that the increment in the first stream creation makes it 0.
int round_index = -1;
// Restarts with each stream creation and is compared with `endAtPoll`; `polls_in_run` restarts
// only in `Reset` and is compared with `stopAtPoll`.
int polls_in_round = 0;
int polls_in_run = 0;
SYNCPROC* sync_proc = nullptr;
void* sync_user = nullptr;
HSYNC sync_handle = 0;

int64_t Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// Takes the next slot and returns it, so that the caller can still add a name or seconds. `args`
// may hold at most five values, the size of `Call::arg`. Index 4095 is the last one kept; from
// 4096 on, calls share `overflow` and are lost to `Calls`.
Call& Record(Fn fn, std::initializer_list<uint64_t> args) {
  static Call overflow;
  const int index = shared_log->count.fetch_add(1);
  Call& call = index < kCapacity ? shared_log->calls[index] : overflow;
  // The slot may hold an entry from before a `Reset`, which clears only the count.
  call = Call{};
  call.fn = fn;
  call.nanos = Now();
  int i = 0;
  for (const uint64_t a : args) call.arg[i++] = a;
  return call;
}

// Begins a call of the driver: the test's hook first, then the record.
Call& Enter(Fn fn, std::initializer_list<uint64_t> args) {
  // If the hook throws or ends the process, the call it was told of is not in the log. Callbacks
  // use `Record` directly and so do not reach the hook.
  if (script.onCall) script.onCall(fn);
  return Record(fn, args);
}

// Reduces an address to 0, 1 or 2, so that recorded calls compare equal wherever the code and data
// were loaded.
uint64_t PointerKind(const void* p) {
  if (p == nullptr) return 0;
  if (&EndSync != nullptr && p == reinterpret_cast<const void*>(&EndSync)) return 1;
  return 2;
}

const char* PointerName(uint64_t kind) {
  return kind == 0 ? "null" : kind == 1 ? "EndSync" : "ptr";
}

const Round& Current() {
  // Before the first stream, -1 turns into a huge index and `at` throws `std::out_of_range`.
  return script.rounds.at(static_cast<size_t>(round_index));
}

// Calls the registered procedure `times` times, each on a fresh thread that is joined, so that the
// call is over when the stand-in's function returns.
void Fire(DWORD channel, int times) {
  for (int i = 0; i < times; ++i) {
    std::thread([channel] {
      // Logged even when no procedure is registered, so the entry shows that an end was due, not
      // that a procedure ran.
      Record(Fn::kCallback, {channel});
      if (sync_proc != nullptr) sync_proc(sync_handle, channel, 0, sync_user);
    }).join();
  }
}

}  // namespace

void Reset(Script next) {
  if (shared_log == nullptr) {
    void* memory =
        mmap(nullptr, sizeof(Log), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
      std::perror("mmap");
      std::abort();
    }
    // Constructs the atomic count inside the mapping, which both processes share after a fork.
    shared_log = new (memory) Log;
  }
  shared_log->count.store(0);
  script = std::move(next);
  last_error = 0;
  round_index = -1;
  polls_in_round = 0;
  polls_in_run = 0;
  sync_proc = nullptr;
  sync_user = nullptr;
  sync_handle = 0;
}

std::vector<Call> Calls() {
  // After 5000 calls, for example, the count is 5000 but only 4096 entries exist to copy.
  const int n = std::min(shared_log->count.load(), kCapacity);
  return std::vector<Call>(shared_log->calls, shared_log->calls + n);
}

void CallRegisteredSync(DWORD channel) {
  Fire(channel, 1);
}

std::string Describe(const Call& c) {
  char text[160];
  const auto& a = c.arg;
  switch (c.fn) {
    case Fn::kInit:
      // The cast to `int` brings back a negative device: -1 is stored as 4294967295 and printed as
      // -1.
      std::snprintf(text, sizeof text, "BASS_Init(%d, %llu, 0x%llx, %s, %s)",
                    static_cast<int>(a[0]), static_cast<unsigned long long>(a[1]),
                    static_cast<unsigned long long>(a[2]), PointerName(a[3]), PointerName(a[4]));
      break;
    case Fn::kErrorGetCode:
      std::snprintf(text, sizeof text, "BASS_ErrorGetCode()");
      break;
    case Fn::kStreamCreateFile:
      // Prints the recorded name in place of `a[1]`, which holds only the pointer's kind.
      std::snprintf(text, sizeof text, "BASS_StreamCreateFile(%llu, \"%s\", %llu, %llu, %llu)",
                    static_cast<unsigned long long>(a[0]), c.name,
                    static_cast<unsigned long long>(a[2]), static_cast<unsigned long long>(a[3]),
                    static_cast<unsigned long long>(a[4]));
      break;
    case Fn::kSeconds2Bytes:
      // Seventeen significant digits tell any two different doubles apart, so comparing the text
      // compares the exact value.
      std::snprintf(text, sizeof text, "BASS_ChannelSeconds2Bytes(%llu, %.17g)",
                    static_cast<unsigned long long>(a[0]), c.seconds);
      break;
    case Fn::kSetPosition:
      std::snprintf(text, sizeof text, "BASS_ChannelSetPosition(%llu, %llu, %llu)",
                    static_cast<unsigned long long>(a[0]), static_cast<unsigned long long>(a[1]),
                    static_cast<unsigned long long>(a[2]));
      break;
    case Fn::kGetLength:
      std::snprintf(text, sizeof text, "BASS_ChannelGetLength(%llu, %llu)",
                    static_cast<unsigned long long>(a[0]), static_cast<unsigned long long>(a[1]));
      break;
    case Fn::kSetSync:
      std::snprintf(text, sizeof text, "BASS_ChannelSetSync(%llu, %llu, %llu, %s, %s)",
                    static_cast<unsigned long long>(a[0]), static_cast<unsigned long long>(a[1]),
                    static_cast<unsigned long long>(a[2]), PointerName(a[3]), PointerName(a[4]));
      break;
    case Fn::kPlay:
      std::snprintf(text, sizeof text, "BASS_ChannelPlay(%llu, %llu)",
                    static_cast<unsigned long long>(a[0]), static_cast<unsigned long long>(a[1]));
      break;
    case Fn::kIsActive:
      std::snprintf(text, sizeof text, "BASS_ChannelIsActive(%llu)",
                    static_cast<unsigned long long>(a[0]));
      break;
    case Fn::kStreamFree:
      std::snprintf(text, sizeof text, "BASS_StreamFree(%llu)",
                    static_cast<unsigned long long>(a[0]));
      break;
    case Fn::kCallback:
      std::snprintf(text, sizeof text, "sync procedure called (channel %llu)",
                    static_cast<unsigned long long>(a[0]));
      break;
  }
  return text;
}

}  // namespace scripted

extern "C" {

BOOL BASS_Init(int device, DWORD freq, DWORD flags, void* win, const void* dsguid) {
  using namespace scripted;
  // Going through `uint32_t` keeps a negative device from being sign-extended to 64 bits.
  Enter(Fn::kInit, {static_cast<uint64_t>(static_cast<uint32_t>(device)), freq, flags,
                    PointerKind(win), PointerKind(dsguid)});
  last_error = script.init ? 0 : script.initError;
  return script.init;
}

int BASS_ErrorGetCode(void) {
  using namespace scripted;
  Enter(Fn::kErrorGetCode, {});
  // Asking does not clear the code, but the next call of another function overwrites it.
  return last_error;
}

HSTREAM BASS_StreamCreateFile(BOOL mem, const void* file, QWORD offset, QWORD length, DWORD flags) {
  using namespace scripted;
  Call& call = Enter(Fn::kStreamCreateFile,
                     {static_cast<uint64_t>(mem), PointerKind(file), offset, length, flags});
  if (file == nullptr) {
    std::snprintf(call.name, sizeof call.name, "(null)");
  } else {
    // Cuts the name to 23 characters and a terminator.
    std::snprintf(call.name, sizeof call.name, "%s", static_cast<const char*>(file));
  }
  ++round_index;
  polls_in_round = 0;
  // With two rounds, the third creation makes the index 2 and throws; that call is already in the
  // log.
  if (static_cast<size_t>(round_index) >= script.rounds.size()) throw Stop{};
  // A failed creation uses up its round too, so a retry gets the next one.
  last_error = Current().stream != 0 ? 0 : Current().error;
  return Current().stream;
}

QWORD BASS_ChannelSeconds2Bytes(DWORD handle, double pos) {
  using namespace scripted;
  Enter(Fn::kSeconds2Bytes, {handle}).seconds = pos;
  last_error = 0;
  return Current().cuepos;
}

BOOL BASS_ChannelSetPosition(DWORD handle, QWORD pos, DWORD mode) {
  using namespace scripted;
  Enter(Fn::kSetPosition, {handle, pos, mode});
  last_error = 0;
  return 1;
}

QWORD BASS_ChannelGetLength(DWORD handle, DWORD mode) {
  using namespace scripted;
  Enter(Fn::kGetLength, {handle, mode});
  last_error = 0;
  return Current().length;
}

HSYNC BASS_ChannelSetSync(DWORD handle, DWORD type, QWORD param, SYNCPROC* proc, void* user) {
  using namespace scripted;
  Enter(Fn::kSetSync,
        {handle, type, param, PointerKind(reinterpret_cast<const void*>(proc)), PointerKind(user)});
  sync_proc = proc;
  sync_user = user;
  // Gives each round its own handle: the third round, index 2, gets 0x5002. Registering again
  // replaces the earlier procedure.
  sync_handle = 0x5000 + static_cast<HSYNC>(round_index);
  last_error = 0;
  return sync_handle;
}

BOOL BASS_ChannelPlay(DWORD handle, BOOL restart) {
  using namespace scripted;
  Enter(Fn::kPlay, {handle, static_cast<uint64_t>(restart)});
  last_error = 0;
  // The end comes before this function returns, so the procedure must be registered before play
  // starts.
  if (Current().endAtPoll == 0) Fire(handle, Current().endCalls);
  return 1;
}

DWORD BASS_ChannelIsActive(DWORD handle) {
  using namespace scripted;
  Enter(Fn::kIsActive, {handle});
  last_error = 0;
  ++polls_in_round;
  ++polls_in_run;
  // Checked before the end sync, so an end due at this same poll does not fire.
  if (script.stopAtPoll > 0 && polls_in_run == script.stopAtPoll) throw Stop{};
  // Polls count from 1, so an `endAtPoll` of 0 or -1 never matches here. The result stays the
  // round's `active`, whether or not the end has fired.
  if (Current().endAtPoll == polls_in_round) Fire(handle, Current().endCalls);
  return Current().active;
}

BOOL BASS_StreamFree(HSTREAM handle) {
  using namespace scripted;
  // Leaves the registered procedure in place, so `CallRegisteredSync` still reaches it after the
  // stream is freed.
  Enter(Fn::kStreamFree, {handle});
  last_error = 0;
  return 1;
}

}  // extern "C"
