#include "audio/engine.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <limits>

#include "audio/outputs/devices.h"
#include "audio/platform/thread_setup.h"

namespace playout {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kMixChunkFrames = 512;
constexpr auto kPeriod = std::chrono::milliseconds(10);
constexpr auto kReopenInterval = std::chrono::seconds(1);

std::atomic<Engine*> the_engine{nullptr};
std::mutex start_lock;  // serialises Start

}  // namespace

int Engine::Start(int device, unsigned rate) {
  return Start(device, rate, OpenOutput);
}

int Engine::Start(int device, unsigned rate, OutputOpener opener) {
  std::lock_guard guard(start_lock);
  if (the_engine.load()) return PLAYOUT_ERROR_ALREADY_INIT;
  SetUpStartingThread();
  std::unique_ptr<Engine> engine;
  if (const int error = Create(device, rate, std::move(opener), &engine)) return error;
  // Never destroyed: the mixer thread runs until the process ends.
  the_engine.store(engine.release());
  return PLAYOUT_OK;
}

Engine* Engine::Get() {
  return the_engine.load();
}

int Engine::Create(int device, unsigned rate, OutputOpener opener, std::unique_ptr<Engine>* out) {
  std::unique_ptr<Output> output;
  if (const int error = opener(device, rate, &output)) return error;
  std::unique_ptr<Engine> engine(new (std::nothrow)
                                     Engine(device, rate, std::move(opener), std::move(output)));
  if (engine == nullptr) return PLAYOUT_ERROR_MEMORY;
  try {
    engine->mixer_ = std::thread(&Engine::RunMixer, engine.get());
  } catch (const std::system_error&) {
    return PLAYOUT_ERROR_MEMORY;
  }
  engine->mixer_id_ = engine->mixer_.get_id();
  // Returns once the mixer has set itself up, so that its start-up does not compete with the
  // caller's first stream.
  {
    std::unique_lock lock(engine->streams_lock_);
    engine->mixer_set_up_.wait(lock, [&engine] { return engine->mixer_running_; });
  }
  *out = std::move(engine);
  return PLAYOUT_OK;
}

Engine::Engine(int device, unsigned rate, OutputOpener opener, std::unique_ptr<Output> output)
    : device_(device),
      rate_(rate),
      opener_(std::move(opener)),
      output_(std::move(output)),
      mix_(kMixChunkFrames * kOutputChannels),
      scratch_(kMixChunkFrames * kOutputChannels),
      out_(kMixChunkFrames * kOutputChannels) {}

Engine::~Engine() {
  if (!mixer_.joinable()) return;
  {
    std::lock_guard guard(streams_lock_);
    stopping_ = true;
    Wake();
  }
  mixer_.join();
}

Stream* Engine::Find(HSTREAM handle) {
  const auto it = streams_.find(handle);
  return it == streams_.end() ? nullptr : it->second.get();
}

void Engine::Wake() {
  mixer_alarm_.Ring();
}

int Engine::CreateStream(const char* path, HSTREAM* out) {
  if (path == nullptr) return PLAYOUT_ERROR_FILE_NOT_FOUND;
  // Opening reads the file's header: done before taking the lock, so the mixer never waits on it.
  auto stream = std::make_unique<Stream>();
  if (const int error = Decoder::Open(path, &stream->decoder)) return error;
  const Decoder& d = *stream->decoder;
  if (const int error = Converter::Create(d.rate(), d.channels(), rate_, &stream->converter)) {
    return error;
  }
  std::lock_guard guard(streams_lock_);
  if (last_stream_ == std::numeric_limits<uint32_t>::max()) return PLAYOUT_ERROR_NO_HANDLES;
  const HSTREAM handle = ++last_stream_;
  streams_.emplace(handle, std::move(stream));
  *out = handle;
  return PLAYOUT_OK;
}

int Engine::FreeStream(HSTREAM handle) {
  std::unique_lock lock(streams_lock_);
  const auto it = streams_.find(handle);
  if (it == streams_.end()) return PLAYOUT_ERROR_HANDLE;
  if (it->second->playing) cut_short_ = true;
  streams_.erase(it);
  // A callback of this stream that is running now must finish before the caller may rely on
  // "no more callbacks" - unless the caller is that callback.
  if (std::this_thread::get_id() != mixer_id_) {
    callback_done_.wait(lock, [&] { return calling_stream_ != handle; });
  }
  return PLAYOUT_OK;
}

int Engine::SecondsToBytes(HSTREAM handle, double seconds, uint64_t* out) {
  *out = std::numeric_limits<uint64_t>::max();
  std::lock_guard guard(streams_lock_);
  Stream* s = Find(handle);
  if (s == nullptr) return PLAYOUT_ERROR_HANDLE;
  if (!std::isfinite(seconds) || seconds < 0) return PLAYOUT_ERROR_ILLEGAL_PARAM;
  const long double exact = static_cast<long double>(seconds) * s->decoder->rate();
  const long double nearest = std::nearbyint(exact);
  // A product that misses a whole frame only by rounding error counts as that frame.
  const long double slack = std::max(exact, 1.0L) * 8 * DBL_EPSILON;
  const long double frame = std::fabs(exact - nearest) <= slack ? nearest : std::floor(exact);
  const long double bytes = frame * s->bytes_per_frame();
  if (bytes >= 18446744073709551615.0L) return PLAYOUT_ERROR_ILLEGAL_PARAM;
  *out = static_cast<uint64_t>(bytes);
  return PLAYOUT_OK;
}

int Engine::SetPosition(HSTREAM handle, uint64_t bytes) {
  std::lock_guard guard(streams_lock_);
  Stream* s = Find(handle);
  if (s == nullptr) return PLAYOUT_ERROR_HANDLE;
  const uint64_t frame = bytes / s->bytes_per_frame();
  if (frame > s->decoder->frames()) return PLAYOUT_ERROR_POSITION;
  if (!s->decoder->Seek(frame)) return PLAYOUT_ERROR_FILE_READ;
  s->converter->Reset();
  s->drained = false;
  if (s->playing) Wake();
  return PLAYOUT_OK;
}

int Engine::GetLength(HSTREAM handle, uint64_t* out) {
  std::lock_guard guard(streams_lock_);
  Stream* s = Find(handle);
  if (s == nullptr) return PLAYOUT_ERROR_HANDLE;
  *out = s->decoder->frames() * s->bytes_per_frame();
  return PLAYOUT_OK;
}

int Engine::SetSync(HSTREAM handle, DWORD type, SYNCPROC* proc, void* user, HSYNC* out) {
  std::lock_guard guard(streams_lock_);
  Stream* s = Find(handle);
  if (s == nullptr) return PLAYOUT_ERROR_HANDLE;
  if (type != PLAYOUT_SYNC_END) return PLAYOUT_ERROR_SYNC_TYPE;
  if (proc == nullptr) return PLAYOUT_ERROR_ILLEGAL_PARAM;
  if (++last_sync_ == 0) ++last_sync_;  // 0 means failure
  s->syncs.push_back({last_sync_, proc, user});
  *out = last_sync_;
  return PLAYOUT_OK;
}

int Engine::Play(HSTREAM handle, bool restart) {
  std::lock_guard guard(streams_lock_);
  Stream* s = Find(handle);
  if (s == nullptr) return PLAYOUT_ERROR_HANDLE;
  if (restart) {
    if (!s->decoder->Seek(0)) return PLAYOUT_ERROR_FILE_READ;
    s->converter->Reset();
    s->drained = false;
  }
  if (!s->playing) {
    s->playing = true;
    s->drained = false;
    if (s->decoder->position() >= s->decoder->frames()) {
      // Nothing left to play: the stream ends as soon as the mixer looks.
      s->drained = true;
      s->end_frame = 0;
    }
  }
  if (output_->CanIdle()) {
    // The first step is taken here, on the caller's thread: the sound starts without waiting for
    // the mixer to be scheduled, and the mixer sleeps on until the step after is due. Every wake-up
    // saved is one fewer for a program that starts a short sound ten times a second.
    MixAndWrite();
    mixer_alarm_.WakeBy(NextWake(PlayedFrames()));
  } else {
    Wake();
  }
  return PLAYOUT_OK;
}

int Engine::IsActive(HSTREAM handle, DWORD* out) {
  *out = PLAYOUT_ACTIVE_STOPPED;
  std::lock_guard guard(streams_lock_);
  Stream* s = Find(handle);
  if (s == nullptr) return PLAYOUT_ERROR_HANDLE;
  if (s->playing) *out = PLAYOUT_ACTIVE_PLAYING;
  return PLAYOUT_OK;
}

// --- The mixer thread ---

void Engine::RunMixer() {
  SetUpMixerThread();
  // The thread's first allocation also sets up the allocator's memory for this thread (on glibc a
  // new arena: several system calls and page faults). Made here, it does not delay the first end.
  std::vector<SyncCall> calls;
  calls.reserve(16);
  std::unique_lock lock(streams_lock_);
  mixer_running_ = true;
  mixer_set_up_.notify_all();
  while (!stopping_) {
    lost_output_.reset();  // not waited in now
    if (output_lost_ && Clock::now() >= next_reopen_) {
      // Opening may take a while on a sound server: not under the lock.
      std::unique_ptr<Output> fresh;
      lock.unlock();
      const int error = opener_(device_, rate_, &fresh);
      lock.lock();
      if (error == PLAYOUT_OK) {
        output_ = std::move(fresh);
        output_lost_ = false;
      } else {
        next_reopen_ = Clock::now() + kReopenInterval;
      }
    }
    MixAndWrite();
    const int64_t played = PlayedFrames();
    CollectEnded(played, &calls);
    if (!calls.empty()) {
      CallSyncs(lock, &calls);
      continue;  // time has passed while the callbacks ran
    }
    if (!output_idle_ && output_->CanIdle() && !AnyPlaying()) {
      output_->Idle(cut_short_);
      output_idle_ = true;
      cut_short_ = false;
    }
    output_->Wait(mixer_alarm_, lock, NextWake(played));
  }
}

bool Engine::AnyToMix() const {
  return std::any_of(streams_.begin(), streams_.end(), [](const auto& entry) {
    return entry.second->playing && !entry.second->drained;
  });
}

void Engine::MixAndWrite() {
  // A device that may idle gets only what the streams have: no silence after their ends.
  const bool can_idle = output_->CanIdle();
  if (can_idle && !AnyToMix()) return;

  int64_t writable = output_->Writable();
  bool wrote = false;
  while (writable > 0 && (!can_idle || AnyToMix())) {
    const int64_t frames = std::min(writable, kMixChunkFrames);
    const size_t samples = static_cast<size_t>(frames) * kOutputChannels;
    std::fill_n(mix_.begin(), samples, 0);
    for (auto& [handle, s] : streams_) {
      if (!s->playing || s->drained) continue;
      const uint64_t got =
          s->converter->Produce(*s->decoder, scratch_.data(), static_cast<uint64_t>(frames));
      for (size_t i = 0; i < got * kOutputChannels; ++i) mix_[i] += scratch_[i];
      if (got < static_cast<uint64_t>(frames)) {
        s->drained = true;
        s->end_frame = written_ + static_cast<int64_t>(got);
      }
    }
    for (size_t i = 0; i < samples; ++i) {
      out_[i] = static_cast<int16_t>(std::clamp(mix_[i], -32768, 32767));
    }
    // Frames given to a device that fails count as written to it: they were lost with it.
    written_ += frames;
    if (!output_->Write(out_.data(), frames)) {
      HandleOutputFailure();
      return;
    }
    wrote = true;
    output_idle_ = false;
    cut_short_ = false;  // what a freed stream left plays before these frames anyway
    writable -= frames;
  }
  if (writable < 0) {
    HandleOutputFailure();
    return;
  }
  if (wrote && can_idle && !AnyToMix()) {
    // The last stream ended in these frames.
    const int64_t silence = output_->TrailingSilence();
    std::fill_n(out_.begin(), out_.size(), 0);
    for (int64_t done = 0; done < silence; done += kMixChunkFrames) {
      written_ += kMixChunkFrames;
      if (!output_->Write(out_.data(), kMixChunkFrames)) {
        HandleOutputFailure();
        return;
      }
    }
  }
  if (wrote) output_->Commit();
}

int64_t Engine::PlayedFrames() {
  int64_t delay = output_->Delay();
  if (delay < 0) {
    HandleOutputFailure();
    delay = output_->Delay();
  }
  // Below 0 while the device has yet to play the first frame written: the ends' wake-ups are then
  // counted from when it will, not from now.
  return written_ - std::max<int64_t>(delay, 0);
}

bool Engine::AnyPlaying() const {
  return std::any_of(streams_.begin(), streams_.end(),
                     [](const auto& entry) { return entry.second->playing; });
}

void Engine::HandleOutputFailure() {
  // The device is gone (a sound server that stopped, a card unplugged). Streams go on against the
  // clock, so that their syncs still come at the right time, while the device is reopened (see
  // RunMixer). What the lost device still held counts as played at once. The mixer may be waiting
  // in it (see Output::Wait) while a stream's start finds it failed: the mixer frees it.
  lost_output_ = std::move(output_);
  output_ = OpenNullOutput(rate_, rate_ / 50);
  output_lost_ = true;
  output_idle_ = false;
  next_reopen_ = Clock::now() + kReopenInterval;
}

void Engine::CollectEnded(int64_t played, std::vector<SyncCall>* calls) {
  for (auto& [handle, s] : streams_) {
    if (!s->playing || !s->drained || s->end_frame > played) continue;
    s->playing = false;  // inactive before any of its syncs is called
    for (const Sync& sync : s->syncs) calls->push_back({handle, sync});
  }
}

void Engine::CallSyncs(std::unique_lock<std::mutex>& lock, std::vector<SyncCall>* calls) {
  for (const SyncCall& call : *calls) {
    if (Find(call.stream) == nullptr) continue;  // freed by an earlier callback
    calling_stream_ = call.stream;
    lock.unlock();
    call.sync.proc(call.sync.handle, call.stream, 0, call.sync.user);
    lock.lock();
    calling_stream_ = 0;
    callback_done_.notify_all();
  }
  calls->clear();
}

Clock::time_point Engine::NextWake(int64_t played) {
  const Clock::time_point now = Clock::now();
  // A period from now while anything must be fed: a stream with data left to mix, or a device
  // that cannot idle. Otherwise only the streams' ends and the reopening are due.
  const bool feeding = !output_->CanIdle() || AnyToMix();
  Clock::time_point wake = feeding ? now + kPeriod : Clock::time_point::max();
  for (const auto& [handle, s] : streams_) {
    if (!s->playing || !s->drained) continue;
    // Wake when the device will have played the stream's last frame, not a period later.
    const int64_t frames_left = s->end_frame > played ? s->end_frame - played : 0;
    const auto ns = std::chrono::nanoseconds((frames_left * 1000000000 + rate_ - 1) / rate_);
    wake = std::min(wake, now + ns + std::chrono::microseconds(20));
  }
  if (output_lost_) wake = std::min(wake, next_reopen_);
  return wake;
}

}  // namespace playout
