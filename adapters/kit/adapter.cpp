// The ten functions over an adapter's Engine and Voices (see adapter.h).
#include "kit/adapter.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <thread>
#include <unordered_map>
#include <vector>

#include "audio/error.h"

using playout::Fail;
using playout::SetError;

namespace adapters {

namespace {

constexpr QWORD kNoBytes = ~QWORD{0};

struct Sync {
  HSYNC handle;
  SYNCPROC* proc;
  void* user;
};

// All fields but voice are guarded by table_lock; voice is moved out under table_lock and used and
// deleted under EngineLock() only.
struct Stream {
  unsigned rate = 0;
  unsigned channels = 0;
  uint64_t frames = 0;
  uint64_t position = 0;  // the frame the next play starts at
  bool playing = false;   // between a play and the end the engine reported
  int calls = 0;          // threads that run this stream's syncs now
  std::vector<Sync> syncs;
  std::unique_ptr<Voice> voice;

  uint64_t bytes_per_frame() const { return 2ull * channels; }
};

std::mutex start_lock;  // serialises BASS_Init
// Never deleted: engines' threads run until the process ends. Read without a lock, since a
// callback may call in while BASS_Init holds start_lock and an engine lock of its own.
std::atomic<Engine*> the_engine{nullptr};

std::mutex table_lock;
// A stream's syncs have returned. Never destroyed, for a free that waits while the process ends.
std::condition_variable& calls_done = *new std::condition_variable;
// Never destroyed: an engine's thread may call Ended while the process exits, and a process may
// exit on such a thread (a refused write in a callback), where destroying a voice would tear
// down the very thread that runs.
std::unordered_map<HSTREAM, std::shared_ptr<Stream>>& streams =
    *new std::unordered_map<HSTREAM, std::shared_ptr<Stream>>;
uint32_t last_stream = 0;
uint32_t last_sync = 0;

thread_local int callback_depth = 0;
thread_local HSTREAM calling_stream = 0;  // the stream whose sync this thread runs, or 0

// Voices freed from inside a callback wait here for the release thread. Never destroyed: the
// thread waits on it until the process ends, and a condition variable with a waiter cannot be.
struct ReleaseQueue {
  std::mutex lock;
  std::condition_variable wanted;
  std::vector<std::unique_ptr<Voice>> voices;
  bool thread_started = false;
};

ReleaseQueue& Releases() {
  static ReleaseQueue* queue = new ReleaseQueue;
  return *queue;
}

void RunReleases() {
  ReleaseQueue& queue = Releases();
  std::unique_lock lock(queue.lock);
  for (;;) {
    queue.wanted.wait(lock, [&] { return !queue.voices.empty(); });
    std::vector<std::unique_ptr<Voice>> voices;
    voices.swap(queue.voices);
    lock.unlock();
    {
      std::lock_guard engine(EngineLock());
      voices.clear();
    }
    lock.lock();
  }
}

void ReleaseLater(std::unique_ptr<Voice> voice) {
  ReleaseQueue& queue = Releases();
  std::lock_guard guard(queue.lock);
  queue.voices.push_back(std::move(voice));
  if (!queue.thread_started) {
    try {
      std::thread(RunReleases).detach();
      queue.thread_started = true;
    } catch (const std::system_error&) {
      return;  // kept in the queue: the next free tries again
    }
  }
  queue.wanted.notify_one();
}

Engine* Running() {
  Engine* engine = the_engine.load();
  if (engine == nullptr) SetError(PLAYOUT_ERROR_NOT_INIT);
  return engine;
}

std::shared_ptr<Stream> Find(HSTREAM handle) {
  const auto it = streams.find(handle);
  return it == streams.end() ? nullptr : it->second;
}

BOOL Done(int error) {
  SetError(error);
  return error == PLAYOUT_OK;
}

// Calls from inside a callback that would reach the engine, where the engine forbids them.
bool RefusedInCallback(const Engine& engine) {
  return InCallback() && !engine.CallsFromCallbacks();
}

}  // namespace

std::mutex& EngineLock() {
  static std::mutex lock;
  return lock;
}

bool InCallback() {
  return callback_depth > 0;
}

void Ended(HSTREAM handle) {
  std::shared_ptr<Stream> s;
  std::vector<Sync> syncs;
  {
    std::lock_guard guard(table_lock);
    s = Find(handle);
    if (s == nullptr || !s->playing) return;
    s->playing = false;
    s->position = s->frames;
    syncs = s->syncs;
    ++s->calls;
  }
  const HSTREAM outer = calling_stream;
  calling_stream = handle;
  ++callback_depth;
  for (const Sync& sync : syncs) {
    {
      std::lock_guard guard(table_lock);
      if (streams.count(handle) == 0) break;  // freed by an earlier callback
    }
    sync.proc(sync.handle, handle, 0, sync.user);
  }
  --callback_depth;
  calling_stream = outer;
  {
    std::lock_guard guard(table_lock);
    --s->calls;
  }
  calls_done.notify_all();
}

int Frames::Load(playout::Decoder& decoder) {
  channels_ = decoder.channels();
  samples_.assign(decoder.frames() * decoder.channels(), 0);
  if (decoder.Read(samples_.data(), decoder.frames()) != decoder.frames()) {
    return PLAYOUT_ERROR_FILE_READ;
  }
  next_.store(0);
  return PLAYOUT_OK;
}

void Frames::Seek(uint64_t frame) {
  next_.store(std::min(frame, frames()));
}

uint64_t Frames::Take(int16_t* out, uint64_t count) {
  // next_ first: its load orders this thread after Load's writes of the samples.
  const uint64_t next = next_.load();
  const uint64_t from = std::min(next, frames());
  const uint64_t n = std::min(count, frames() - from);
  std::memcpy(out, samples_.data() + from * channels_, n * channels_ * sizeof(int16_t));
  std::memset(out + n * channels_, 0, (count - n) * channels_ * sizeof(int16_t));
  next_.store(from + n);
  return n;
}

bool FrameAtSeconds(double seconds, unsigned rate, uint64_t bytes_per_frame, uint64_t* frame) {
  if (!std::isfinite(seconds) || seconds < 0) return false;
  const long double exact = static_cast<long double>(seconds) * rate;
  const long double nearest = std::nearbyint(exact);
  const long double slack = std::max(exact, 1.0L) * 8 * DBL_EPSILON;
  const long double whole = std::fabs(exact - nearest) <= slack ? nearest : std::floor(exact);
  if (whole * bytes_per_frame >= 18446744073709551615.0L) return false;
  *frame = static_cast<uint64_t>(whole);
  return true;
}

}  // namespace adapters

using adapters::Done;
using adapters::Engine;
using adapters::EngineLock;
using adapters::Stream;

extern "C" {

BOOL BASS_Init(int device, DWORD freq, DWORD /*flags*/, void* /*win*/, const void* /*dsguid*/) {
  if (freq == 0 || freq > 384000) return Fail(PLAYOUT_ERROR_ILLEGAL_PARAM, 0);
  std::lock_guard guard(adapters::start_lock);
  if (adapters::the_engine.load() != nullptr) return Fail(PLAYOUT_ERROR_ALREADY_INIT, 0);
  if (device != 1 && device != -1 && device != 0) return Fail(PLAYOUT_ERROR_NO_DEVICE, 0);
  std::unique_ptr<Engine> engine;
  if (const int error = adapters::StartEngine(device, freq, &engine)) return Fail(error, 0);
  adapters::the_engine.store(engine.release());
  return Done(PLAYOUT_OK);
}

HSTREAM BASS_StreamCreateFile(BOOL mem, const void* file, QWORD offset, QWORD length,
                              DWORD /*flags*/) {
  Engine* engine = adapters::Running();
  if (engine == nullptr) return 0;
  if (mem || offset != 0 || length != 0) return Fail(PLAYOUT_ERROR_NOT_SUPPORTED, 0);
  if (file == nullptr) return Fail(PLAYOUT_ERROR_FILE_NOT_FOUND, 0);
  if (adapters::RefusedInCallback(*engine)) return Fail(PLAYOUT_ERROR_NOT_SUPPORTED, 0);
  const char* path = static_cast<const char*>(file);
  std::unique_ptr<playout::Decoder> decoder;
  if (const int error = playout::Decoder::Open(path, &decoder)) return Fail(error, 0);

  auto stream = std::make_shared<Stream>();
  stream->rate = decoder->rate();
  stream->channels = decoder->channels();
  stream->frames = decoder->frames();
  // Streams are made one at a time, so the next handle is known before the engine is asked.
  std::lock_guard engine_guard(EngineLock());
  HSTREAM handle = 0;
  {
    std::lock_guard guard(adapters::table_lock);
    if (adapters::last_stream == std::numeric_limits<uint32_t>::max()) {
      return Fail(PLAYOUT_ERROR_NO_HANDLES, 0);
    }
    handle = adapters::last_stream + 1;
  }
  if (const int error = engine->CreateVoice(handle, path, *decoder, &stream->voice)) {
    return Fail(error, 0);
  }
  std::lock_guard guard(adapters::table_lock);
  adapters::last_stream = handle;
  adapters::streams.emplace(handle, std::move(stream));
  SetError(PLAYOUT_OK);
  return handle;
}

QWORD BASS_ChannelSeconds2Bytes(DWORD handle, double pos) {
  if (adapters::Running() == nullptr) return adapters::kNoBytes;
  std::lock_guard guard(adapters::table_lock);
  const auto s = adapters::Find(handle);
  if (s == nullptr) return Fail(PLAYOUT_ERROR_HANDLE, adapters::kNoBytes);
  uint64_t frame = 0;
  if (!adapters::FrameAtSeconds(pos, s->rate, s->bytes_per_frame(), &frame)) {
    return Fail(PLAYOUT_ERROR_ILLEGAL_PARAM, adapters::kNoBytes);
  }
  SetError(PLAYOUT_OK);
  return frame * s->bytes_per_frame();
}

BOOL BASS_ChannelSetPosition(DWORD handle, QWORD pos, DWORD mode) {
  Engine* engine = adapters::Running();
  if (engine == nullptr) return 0;
  if (mode != 0) return Fail(PLAYOUT_ERROR_NOT_SUPPORTED, 0);
  if (adapters::RefusedInCallback(*engine)) return Fail(PLAYOUT_ERROR_NOT_SUPPORTED, 0);
  std::lock_guard engine_guard(EngineLock());
  std::shared_ptr<Stream> s;
  adapters::Voice* voice = nullptr;
  {
    std::lock_guard guard(adapters::table_lock);
    s = adapters::Find(handle);
    if (s == nullptr || s->voice == nullptr) return Fail(PLAYOUT_ERROR_HANDLE, 0);
    voice = s->voice.get();  // deleted only under EngineLock(), held here
  }
  const uint64_t frame = pos / s->bytes_per_frame();
  if (frame > s->frames) return Fail(PLAYOUT_ERROR_POSITION, 0);
  if (const int error = voice->Cue(frame)) return Fail(error, 0);
  std::lock_guard guard(adapters::table_lock);
  s->position = frame;
  return Done(PLAYOUT_OK);
}

QWORD BASS_ChannelGetLength(DWORD handle, DWORD mode) {
  if (adapters::Running() == nullptr) return adapters::kNoBytes;
  if (mode != 0) return Fail(PLAYOUT_ERROR_NOT_SUPPORTED, adapters::kNoBytes);
  std::lock_guard guard(adapters::table_lock);
  const auto s = adapters::Find(handle);
  if (s == nullptr) return Fail(PLAYOUT_ERROR_HANDLE, adapters::kNoBytes);
  SetError(PLAYOUT_OK);
  return s->frames * s->bytes_per_frame();
}

HSYNC BASS_ChannelSetSync(DWORD handle, DWORD type, QWORD /*param*/, SYNCPROC* proc, void* user) {
  if (adapters::Running() == nullptr) return 0;
  std::lock_guard guard(adapters::table_lock);
  const auto s = adapters::Find(handle);
  if (s == nullptr) return Fail(PLAYOUT_ERROR_HANDLE, 0);
  if (type != PLAYOUT_SYNC_END) return Fail(PLAYOUT_ERROR_SYNC_TYPE, 0);
  if (proc == nullptr) return Fail(PLAYOUT_ERROR_ILLEGAL_PARAM, 0);
  if (++adapters::last_sync == 0) ++adapters::last_sync;  // 0 means failure
  s->syncs.push_back({adapters::last_sync, proc, user});
  SetError(PLAYOUT_OK);
  return adapters::last_sync;
}

BOOL BASS_ChannelPlay(DWORD handle, BOOL restart) {
  Engine* engine = adapters::Running();
  if (engine == nullptr) return 0;
  if (adapters::RefusedInCallback(*engine)) return Fail(PLAYOUT_ERROR_NOT_SUPPORTED, 0);
  std::lock_guard engine_guard(EngineLock());
  std::shared_ptr<Stream> s;
  adapters::Voice* voice = nullptr;
  uint64_t from = 0;
  {
    std::lock_guard guard(adapters::table_lock);
    s = adapters::Find(handle);
    if (s == nullptr || s->voice == nullptr) return Fail(PLAYOUT_ERROR_HANDLE, 0);
    if (restart) s->position = 0;
    if (s->playing && !restart) return Done(PLAYOUT_OK);  // goes on
    voice = s->voice.get();
    from = s->position;
    // Playing before the engine starts: its end may come before Play returns.
    s->playing = true;
  }
  if (const int error = voice->Play(from)) {
    std::lock_guard guard(adapters::table_lock);
    s->playing = false;
    return Fail(error, 0);
  }
  return Done(PLAYOUT_OK);
}

DWORD BASS_ChannelIsActive(DWORD handle) {
  Engine* engine = adapters::Running();
  if (engine == nullptr) return PLAYOUT_ACTIVE_STOPPED;
  if (adapters::RefusedInCallback(*engine)) {
    // The engine may not be asked from here: the stream's state as its end notification left it.
    std::lock_guard guard(adapters::table_lock);
    const auto s = adapters::Find(handle);
    if (s == nullptr) return Fail(PLAYOUT_ERROR_HANDLE, PLAYOUT_ACTIVE_STOPPED);
    SetError(PLAYOUT_OK);
    return s->playing ? PLAYOUT_ACTIVE_PLAYING : PLAYOUT_ACTIVE_STOPPED;
  }
  std::lock_guard engine_guard(EngineLock());
  adapters::Voice* voice = nullptr;
  {
    std::lock_guard guard(adapters::table_lock);
    const auto s = adapters::Find(handle);
    if (s == nullptr || s->voice == nullptr) {
      return Fail(PLAYOUT_ERROR_HANDLE, PLAYOUT_ACTIVE_STOPPED);
    }
    voice = s->voice.get();
  }
  SetError(PLAYOUT_OK);
  return voice->Active() ? PLAYOUT_ACTIVE_PLAYING : PLAYOUT_ACTIVE_STOPPED;
}

BOOL BASS_StreamFree(HSTREAM handle) {
  if (adapters::Running() == nullptr) return 0;
  std::unique_ptr<adapters::Voice> voice;
  {
    std::unique_lock lock(adapters::table_lock);
    const auto s = adapters::Find(handle);
    if (s == nullptr) return Fail(PLAYOUT_ERROR_HANDLE, 0);
    adapters::streams.erase(handle);
    voice = std::move(s->voice);
    // A callback of this stream that runs now must return before the caller may rely on "no
    // more callbacks" - unless the caller is that callback.
    if (adapters::calling_stream != handle) {
      adapters::calls_done.wait(lock, [&] { return s->calls == 0; });
    }
  }
  if (adapters::InCallback()) {
    adapters::ReleaseLater(std::move(voice));
  } else {
    std::lock_guard engine_guard(EngineLock());
    voice.reset();
  }
  return Done(PLAYOUT_OK);
}

}  // extern "C"
