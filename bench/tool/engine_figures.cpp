// The figures taken inside one process, through the engine's C interface: when the end sync
// comes on the no-sound device, and what opening a stream costs.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include "audio/engine.h"
#include "audio/playout.h"
#include "common.h"
#include "output_probe.h"

namespace bench {

namespace {

constexpr unsigned kRate = 44100;
constexpr int64_t kFrameBytes = 4;  // the bench's files are 16-bit stereo

std::mutex end_lock;  // guards end_ns and end_seen
std::condition_variable end_seen_cv;
int64_t end_ns = 0;
bool end_seen = false;

void OnEnd(HSYNC, DWORD, DWORD, void*) {
  const int64_t t = NowNs();
  std::lock_guard guard(end_lock);
  end_ns = t;
  end_seen = true;
  end_seen_cv.notify_one();
}

// Starts the engine behind the C interface on the no-sound device, as BASS_Init(0) does, with its
// device opened through the probe.
bool InitNoSound() {
  const int error = playout::Engine::Start(0, kRate, probe::Opener());
  if (error == PLAYOUT_OK) return true;
  std::fprintf(stderr, "starting the engine on device 0 failed: %d\n", error);
  return false;
}

int64_t ResidentBytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  long long size = 0, resident = 0;
  if (f == nullptr || std::fscanf(f, "%lld %lld", &size, &resident) != 2) resident = -1;
  if (f) std::fclose(f);
  return resident * sysconf(_SC_PAGESIZE);
}

int64_t HeapBytes() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<int64_t>(m.uordblks + m.hblkhd);
}

}  // namespace

// engine-end COUNT CUE_MS OUT: plays endcue.wav (current folder) from the cue COUNT times on the
// no-sound device. Per play it writes: the time BASS_ChannelPlay was called, the time the engine
// first wrote to the device, the time the device's clock reached the stream's last frame (the
// engine's clock), the time the sync callback was entered, and the frames played.
int EngineEnd(int argc, char** argv) {
  if (argc != 3) return 2;
  const int count = std::atoi(argv[0]);
  const int cue_ms = std::atoi(argv[1]);
  FILE* out = std::fopen(argv[2], "w");
  if (out == nullptr || !InitNoSound()) return 1;
  std::fprintf(out, "play_ns first_write_ns engine_end_ns callback_ns frames\n");
  std::mt19937 random(12345);
  for (int i = 0; i < count; ++i) {
    const HSTREAM s = BASS_StreamCreateFile(0, "endcue.wav", 0, 0, 0);
    if (s == 0) {
      std::fprintf(stderr, "BASS_StreamCreateFile failed: %d\n", BASS_ErrorGetCode());
      return 1;
    }
    const QWORD cue = BASS_ChannelSeconds2Bytes(s, cue_ms / 1000.0);
    BASS_ChannelSetPosition(s, cue, 0);
    const int64_t frames = static_cast<int64_t>(BASS_ChannelGetLength(s, 0) - cue) / kFrameBytes;
    BASS_ChannelSetSync(s, PLAYOUT_SYNC_END, 0, OnEnd, nullptr);
    {
      std::lock_guard guard(end_lock);
      end_seen = false;
    }
    probe::Reset();
    const int64_t play_ns = NowNs();
    BASS_ChannelPlay(s, 0);
    int64_t callback_ns;
    {
      std::unique_lock lock(end_lock);
      if (!end_seen_cv.wait_for(lock, std::chrono::seconds(10), [] { return end_seen; })) {
        std::fprintf(stderr, "no end sync within 10 s\n");
        return 1;
      }
      callback_ns = end_ns;
    }
    // The device has played the stream's last frame once its clock has consumed what it held
    // before the write that carried that frame, and that write up to the frame.
    int64_t before = 0, engine_end_ns = -1;
    const auto events = probe::Events();
    for (const probe::WriteEvent& e : events) {
      if (before + e.frames >= frames) {
        const int64_t in_device = e.delay_frames + (frames - before);
        engine_end_ns = e.t_ns + (in_device * 1000000000 + kRate / 2) / kRate;
        break;
      }
      before += e.frames;
    }
    std::fprintf(out, "%lld %lld %lld %lld %lld\n", static_cast<long long>(play_ns),
                 static_cast<long long>(events.empty() ? -1 : events.front().t_ns),
                 static_cast<long long>(engine_end_ns), static_cast<long long>(callback_ns),
                 static_cast<long long>(frames));
    BASS_StreamFree(s);
    // Start the next play at a varying phase of the mixer's period.
    std::this_thread::sleep_for(std::chrono::microseconds(20000 + random() % 25000));
  }
  std::fclose(out);
  return 0;
}

// open-cost FILE BYTES REPEATS: writes FILE as a sparse WAV of BYTES bytes (16-bit stereo at
// 44100 Hz, a header and zeros), then opens and frees it REPEATS times on the no-sound device. Per
// opening it writes the time BASS_StreamCreateFile took, the growth of resident memory and the
// growth of heap memory in use while the stream is open.
int OpenCost(int argc, char** argv) {
  if (argc != 3) return 2;
  const char* path = argv[0];
  const int64_t bytes = std::atoll(argv[1]);
  const int repeats = std::atoi(argv[2]);
  if (bytes < 44 || bytes - 8 > 0xFFFFFFFFll) return 2;
  {
    unsigned char h[44] = {'R', 'I', 'F',  'F',  0,   0,   0,    0,    'W',  'A', 'V',
                           'E', 'f', 'm',  't',  ' ', 16,  0,    0,    0,    1,   0,
                           2,   0,   0x44, 0xAC, 0,   0,   0x10, 0xB1, 0x02, 0,   4,
                           0,   16,  0,    'd',  'a', 't', 'a',  0,    0,    0,   0};
    const uint32_t riff = static_cast<uint32_t>(bytes - 8),
                   data = static_cast<uint32_t>(bytes - 44);
    for (int i = 0; i < 4; ++i) {
      h[4 + i] = static_cast<unsigned char>(riff >> (8 * i));
      h[40 + i] = static_cast<unsigned char>(data >> (8 * i));
    }
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, h, sizeof h) != static_cast<ssize_t>(sizeof h) ||
        ftruncate(fd, bytes) != 0 || close(fd) != 0) {
      std::perror(path);
      return 1;
    }
  }
  if (!InitNoSound()) return 1;
  // One opening first, so that what any first stream sets up once is not counted.
  const HSTREAM warm = BASS_StreamCreateFile(0, path, 0, 0, 0);
  if (warm == 0) {
    std::fprintf(stderr, "BASS_StreamCreateFile(%s) failed: %d\n", path, BASS_ErrorGetCode());
    return 1;
  }
  BASS_StreamFree(warm);
  std::printf("open_ns rss_growth_bytes heap_growth_bytes\n");
  for (int i = 0; i < repeats; ++i) {
    const int64_t rss0 = ResidentBytes(), heap0 = HeapBytes();
    const int64_t t0 = NowNs();
    const HSTREAM s = BASS_StreamCreateFile(0, path, 0, 0, 0);
    const int64_t t1 = NowNs();
    const int64_t rss1 = ResidentBytes(), heap1 = HeapBytes();
    if (s == 0) {
      std::fprintf(stderr, "BASS_StreamCreateFile(%s) failed: %d\n", path, BASS_ErrorGetCode());
      return 1;
    }
    BASS_StreamFree(s);
    std::printf("%lld %lld %lld\n", static_cast<long long>(t1 - t0),
                static_cast<long long>(rss1 - rss0), static_cast<long long>(heap1 - heap0));
  }
  return 0;
}

// sleep-overrun COUNT: how late a 100 ms nanosleep ends on this machine, in nanoseconds, once per
// line - the part of a round's overhead that belongs to the kernel, not to endcue.
int SleepOverrun(int argc, char** argv) {
  if (argc != 1) return 2;
  const int count = std::atoi(argv[0]);
  for (int i = 0; i < count; ++i) {
    const int64_t t0 = NowNs();
    timespec t{0, 100000000};
    while (nanosleep(&t, &t) != 0) {
    }
    std::printf("%lld\n", static_cast<long long>(NowNs() - t0 - 100000000));
  }
  return 0;
}

}  // namespace bench
