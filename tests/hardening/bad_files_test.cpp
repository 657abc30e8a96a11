// Bad and unusual sound files through the engine's C interface: each is refused at once with the
// code that names its fault, or becomes a stream that plays what the file holds and then ends.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/decoder.h"
#include "audio/playout.h"
#include "testkit/testkit.h"
#include "wav_bytes.h"

namespace {

using hardening::Encoding;
using hardening::WavBytes;
using hardening::WavHeader;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The path of the helper that opens a file through the engine as another user (set by CMake).
const char* const kOpenAsHelper = HARDENING_OPEN_AS_HELPER;
constexpr uid_t kNobody = 65534;

void InitOnce() {
  static const bool ok = BASS_Init(0, 44100, 0, nullptr, nullptr) != 0;
  ASSERT_TRUE(ok) << "BASS_Init(0) failed";
}

// Fails if a descriptor of this process still refers to the file at `path` (a refused open that
// leaks its descriptor). Other descriptors are not counted: the sanitizer runtimes open and close
// pipes of their own at any time.
void ExpectNoDescriptorOn(const std::string& path) {
  std::error_code error;
  const auto file = std::filesystem::weakly_canonical(path, error);
  if (error || path.empty()) return;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const auto target = std::filesystem::read_symlink(entry.path(), error);
    if (!error && target == file) ADD_FAILURE() << "descriptor " << entry.path() << " left open";
  }
}

struct CreateResult {
  HSTREAM stream;
  int error;
};

// BASS_StreamCreateFile on a thread of its own, so that a call that blocks fails the test instead
// of hanging it. `release` is run if the call has not returned in time, to unblock it.
CreateResult CreateWithDeadline(const std::string& path, const std::function<void()>& release) {
  auto done = std::make_shared<std::promise<CreateResult>>();
  std::future<CreateResult> result = done->get_future();
  std::thread([path, done] {
    const HSTREAM stream = BASS_StreamCreateFile(0, path.c_str(), 0, 0, 0);
    done->set_value({stream, BASS_ErrorGetCode()});
  }).detach();
  if (result.wait_for(std::chrono::seconds(5)) == std::future_status::ready) return result.get();
  ADD_FAILURE() << "BASS_StreamCreateFile(" << path << ") blocked for 5 s";
  if (release) release();
  if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    // Still blocked: nothing else in this process can be trusted.
    fprintf(stderr, "stream creation never returned; giving up\n");
    std::_Exit(1);
  }
  return result.get();
}

// The data chunk of a 16-bit stereo file of test samples.
std::string GoodData(int64_t frames = 4410) {
  return hardening::EncodeTestSamples(Encoding::kS16, 2, frames).bytes;
}

// --- Files that must be refused ---

struct RefusedCase {
  const char* name;
  // Makes the thing to open inside `dir` and returns its path.
  std::function<std::string(const testkit::TempDir& dir)> make;
  int code;
};

std::string Wav(const testkit::TempDir& dir, const WavHeader& header, const std::string& data) {
  const std::string path = dir.File("bad.wav");
  EXPECT_TRUE(testkit::WriteBytes(path, WavBytes(header, data)));
  return path;
}

std::string Bytes(const testkit::TempDir& dir, const std::string& bytes) {
  const std::string path = dir.File("bad.wav");
  EXPECT_TRUE(testkit::WriteBytes(path, bytes));
  return path;
}

WavHeader With(const std::function<void(WavHeader&)>& change) {
  WavHeader h;
  change(h);
  return h;
}

const RefusedCase kRefused[] = {
    {"MissingFile", [](const auto& d) { return d.File("absent.wav"); },
     PLAYOUT_ERROR_FILE_NOT_FOUND},
    {"DanglingSymlink",
     [](const auto& d) {
       const std::string path = d.File("link.wav");
       EXPECT_EQ(symlink(d.File("absent.wav").c_str(), path.c_str()), 0);
       return path;
     },
     PLAYOUT_ERROR_FILE_NOT_FOUND},
    {"FileUsedAsFolder",
     [](const auto& d) { return Bytes(d, WavBytes({}, GoodData())) + "/endcue.wav"; },
     PLAYOUT_ERROR_FILE_NOT_FOUND},
    {"EmptyName", [](const auto&) { return std::string(); }, PLAYOUT_ERROR_FILE_NOT_FOUND},
    {"EmptyFile", [](const auto& d) { return Bytes(d, ""); }, PLAYOUT_ERROR_FILE_FORMAT},
    {"RiffHeaderOnly",
     [](const auto& d) { return Bytes(d, WavBytes({}, GoodData()).substr(0, 12)); },
     PLAYOUT_ERROR_FILE_FORMAT},
    {"TruncatedInFmtChunk",
     [](const auto& d) { return Bytes(d, WavBytes({}, GoodData()).substr(0, 30)); },
     PLAYOUT_ERROR_FILE_FORMAT},
    {"ZeroChannels",
     [](const auto& d) { return Wav(d, With([](auto& h) { h.channels = 0; }), GoodData()); },
     PLAYOUT_ERROR_FILE_FORMAT},
    {"RateZero",
     [](const auto& d) { return Wav(d, With([](auto& h) { h.rate = 0; }), GoodData()); },
     PLAYOUT_ERROR_FILE_FORMAT},
    // Valid, but further from the output rate than the resampler's 1:256 span reaches.
    {"RateOfOneHundred",
     [](const auto& d) { return Wav(d, With([](auto& h) { h.rate = 100; }), GoodData()); },
     PLAYOUT_ERROR_FILE_FORMAT},
    {"RateOfTwoGigahertz",
     [](const auto& d) { return Wav(d, With([](auto& h) { h.rate = 0x7FFFFFFF; }), GoodData()); },
     PLAYOUT_ERROR_FILE_FORMAT},
    {"RateNegativeAsSigned",
     [](const auto& d) { return Wav(d, With([](auto& h) { h.rate = 0x80000000; }), GoodData()); },
     PLAYOUT_ERROR_FILE_FORMAT},
    {"BitsOf64Pcm",
     [](const auto& d) { return Wav(d, With([](auto& h) { h.bits = 64; }), GoodData()); },
     PLAYOUT_ERROR_FILE_FORMAT},
    {"HugeChannelCount",
     [](const auto& d) { return Wav(d, With([](auto& h) { h.channels = 65535; }), GoodData()); },
     PLAYOUT_ERROR_FILE_FORMAT},
    {"UnknownEncoding",
     [](const auto& d) { return Wav(d, With([](auto& h) { h.format_tag = 0x1234; }), GoodData()); },
     PLAYOUT_ERROR_FILE_FORMAT},
    {"UnknownExtensibleSubFormat",
     [](const auto& d) {
       return Wav(d, With([](auto& h) { h.extensible_tag = 0x1234; }), GoodData());
     },
     PLAYOUT_ERROR_FILE_FORMAT},
    {"PcmOfZeroBits",
     [](const auto& d) { return Wav(d, With([](auto& h) { h.bits = 0; }), GoodData()); },
     PLAYOUT_ERROR_FILE_FORMAT},
    {"TextFile",
     [](const auto& d) { return Bytes(d, "This is not a sound file.\nJust some text.\n"); },
     PLAYOUT_ERROR_FILE_FORMAT},
    {"SymlinkToDevZero",
     [](const auto& d) {
       const std::string path = d.File("zero.wav");
       EXPECT_EQ(symlink("/dev/zero", path.c_str()), 0);
       return path;
     },
     PLAYOUT_ERROR_NOT_REGULAR},
    {"Directory",
     [](const auto& d) {
       const std::string path = d.File("folder.wav");
       EXPECT_EQ(mkdir(path.c_str(), 0755), 0);
       return path;
     },
     PLAYOUT_ERROR_NOT_REGULAR},
    {"UnixSocket",
     [](const auto& d) {
       const std::string path = d.File("socket.wav");
       sockaddr_un address{};
       address.sun_family = AF_UNIX;
       EXPECT_LT(path.size(), sizeof address.sun_path);
       path.copy(address.sun_path, sizeof address.sun_path - 1);
       // Left open for the rest of the test binary's short life: the socket file must exist.
       const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
       EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
       EXPECT_EQ(listen(fd, 1), 0);
       return path;
     },
     PLAYOUT_ERROR_NOT_REGULAR},
};

void PrintTo(const RefusedCase& c, std::ostream* os) {
  *os << c.name;
}

class RefusedFile : public ::testing::TestWithParam<RefusedCase> {
 protected:
  void SetUp() override { InitOnce(); }
  testkit::TempDir dir_;
};

TEST_P(RefusedFile, FailsAtOnceWithItsCode) {
  const std::string path = GetParam().make(dir_);
  const CreateResult result = CreateWithDeadline(path, nullptr);
  EXPECT_EQ(result.stream, 0u);
  EXPECT_EQ(result.error, GetParam().code)
      << "got \"" << playout_strerror(result.error) << "\", want \""
      << playout_strerror(GetParam().code) << "\"";
  ExpectNoDescriptorOn(path);
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedFile, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.name); });

// A FIFO with no writer: opening it for reading would wait for one. The open must not wait.
TEST(RefusedSpecialFile, FifoWithoutWriterFailsWithoutBlocking) {
  InitOnce();
  testkit::TempDir dir;
  const std::string path = dir.File("fifo.wav");
  ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
  const CreateResult result = CreateWithDeadline(path, [&] {
    // Opening the write end lets a reader that waits for one go on.
    const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) close(fd);
  });
  EXPECT_EQ(result.stream, 0u);
  EXPECT_EQ(result.error, PLAYOUT_ERROR_NOT_REGULAR);
  ExpectNoDescriptorOn(path);
}

// A FIFO that a writer holds open and fills with a valid WAV: still not a regular file.
TEST(RefusedSpecialFile, FifoWithWriterIsRefusedToo) {
  InitOnce();
  testkit::TempDir dir;
  const std::string path = dir.File("fifo.wav");
  ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
  const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);  // so the writer need not wait
  ASSERT_GE(reader, 0);
  const int writer = open(path.c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  const std::string wav = WavBytes({}, GoodData(100));
  ASSERT_EQ(write(writer, wav.data(), wav.size()), static_cast<ssize_t>(wav.size()));
  const CreateResult result = CreateWithDeadline(path, nullptr);
  EXPECT_EQ(result.stream, 0u);
  EXPECT_EQ(result.error, PLAYOUT_ERROR_NOT_REGULAR);
  close(writer);
  close(reader);
}

// --- A file that may not be read, opened as an unprivileged user ---

// Runs the helper on `path` as `nobody` (when this test runs as root; otherwise as ourselves) and
// returns its exit status: 0 when the stream was created, the engine's error code otherwise.
int OpenAsUnprivileged(const std::string& path) {
  const pid_t child = fork();
  if (child == 0) {
    if (geteuid() == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(120);
    }
    execl(kOpenAsHelper, kOpenAsHelper, path.c_str(), static_cast<char*>(nullptr));
    _exit(121);
  }
  int status = 0;
  // The helper only opens a file; if it takes long, it hangs, and the test says so.
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      ADD_FAILURE() << "the helper did not finish";
      return -1;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  if (!WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(UnreadableFile, FailsWithAccessCodeForAnotherUser) {
  testkit::TempDir dir;
  // The folder must be open to the other user, so that only the file's own mode refuses it.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string readable = dir.File("readable.wav");
  const std::string unreadable = dir.File("unreadable.wav");
  ASSERT_TRUE(testkit::WriteBytes(readable, WavBytes({}, GoodData())));
  ASSERT_TRUE(testkit::WriteBytes(unreadable, WavBytes({}, GoodData())));
  ASSERT_EQ(chmod(readable.c_str(), 0644), 0);
  ASSERT_EQ(chmod(unreadable.c_str(), 0200), 0);

  // The same user opens the readable file: the helper and the folder's mode are not the cause.
  EXPECT_EQ(OpenAsUnprivileged(readable), 0);
  EXPECT_EQ(OpenAsUnprivileged(unreadable), PLAYOUT_ERROR_FILE_ACCESS);
}

// --- Files that play ---

struct Expected {
  int channels;
  int rate;
  int64_t frames;
  std::vector<int16_t> samples;  // frames * channels decoded values
  int tolerance;
};

struct PlayCase {
  const char* name;
  std::function<Expected(const std::string& path)> make;
};

// A WAV of test samples in an encoding, with header changes applied.
Expected EncodedWav(const std::string& path, Encoding encoding, int channels, int rate,
                    int64_t frames, const std::function<void(WavHeader&)>& change = nullptr) {
  const auto encoded = hardening::EncodeTestSamples(encoding, channels, frames);
  WavHeader h;
  h.format_tag = encoding == Encoding::kF32 || encoding == Encoding::kF64 ? hardening::kTagFloat
                                                                          : hardening::kTagPcm;
  h.channels = static_cast<uint16_t>(channels);
  h.rate = static_cast<uint32_t>(rate);
  h.bits = static_cast<uint16_t>(hardening::BitsOf(encoding));
  if (change) change(h);
  EXPECT_TRUE(testkit::WriteBytes(path, WavBytes(h, encoded.bytes)));
  return {channels, rate, frames, encoded.expected, encoded.tolerance};
}

// A file in another container, written by libsndfile from 16-bit test samples.
Expected LibsndfileWrites(const std::string& path, int format, int channels, int rate,
                          int64_t frames) {
  testkit::SoundSpec sound;
  sound.format = format;
  sound.channels = channels;
  sound.rate = rate;
  sound.frames = frames;
  EXPECT_TRUE(testkit::WriteSoundFile(path, sound));
  return {channels, rate, frames,
          hardening::EncodeTestSamples(Encoding::kS16, channels, frames).expected, 0};
}

Expected Truncated(Expected e, int64_t frames) {
  e.frames = frames;
  e.samples.resize(static_cast<size_t>(frames * e.channels));
  return e;
}

// A FLAC whose STREAMINFO gives no total (0 means unknown, as a FLAC written as a stream has).
Expected FlacWithoutTotal(const std::string& path) {
  const Expected e = LibsndfileWrites(path, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 44100, 4410);
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // "fLaC", a block header, then 18 bytes into STREAMINFO the 36-bit total, after a nibble.
  EXPECT_EQ(bytes.substr(0, 4), "fLaC");
  bytes[21] = static_cast<char>(bytes[21] & 0xF0);
  std::fill_n(bytes.begin() + 22, 4, '\0');
  EXPECT_TRUE(testkit::WriteBytes(path, bytes));
  return e;
}

const PlayCase kPlayable[] = {
    {"Unsigned8BitMono8000",
     [](const auto& p) { return EncodedWav(p, Encoding::kU8, 1, 8000, 800); }},
    {"Signed16BitStereo44100",
     [](const auto& p) { return EncodedWav(p, Encoding::kS16, 2, 44100, 4410); }},
    {"Signed24BitStereo48000",
     [](const auto& p) { return EncodedWav(p, Encoding::kS24, 2, 48000, 4800); }},
    {"Signed32BitMono22050",
     [](const auto& p) { return EncodedWav(p, Encoding::kS32, 1, 22050, 2205); }},
    {"Float32Stereo44100",
     [](const auto& p) { return EncodedWav(p, Encoding::kF32, 2, 44100, 4410); }},
    {"Float64Mono44100",
     [](const auto& p) { return EncodedWav(p, Encoding::kF64, 1, 44100, 4410); }},
    {"Extensible16BitSixChannels",
     [](const auto& p) {
       return EncodedWav(p, Encoding::kS16, 6, 48000, 4800, [](auto& h) {
         h.extensible_tag = hardening::kTagPcm;
         h.channel_mask = 0x3F;  // 5.1
       });
     }},
    {"Extensible24BitStereo",
     [](const auto& p) {
       return EncodedWav(p, Encoding::kS24, 2, 44100, 4410, [](auto& h) {
         h.extensible_tag = hardening::kTagPcm;
         h.channel_mask = 0x3;
       });
     }},
    {"ExtensibleFloatStereo",
     [](const auto& p) {
       return EncodedWav(p, Encoding::kF32, 2, 44100, 4410, [](auto& h) {
         h.extensible_tag = hardening::kTagFloat;
         h.channel_mask = 0x3;
       });
     }},
    // The largest channel count that libsndfile reads: all channels are mixed into two.
    {"ThousandChannels",
     [](const auto& p) { return EncodedWav(p, Encoding::kS16, 1024, 44100, 441); }},
    // The header claims ten times the data that follows: the stream holds what is there.
    {"DataSizeLargerThanFile",
     [](const auto& p) {
       return EncodedWav(p, Encoding::kS16, 2, 44100, 4410,
                         [](auto& h) { h.data_size = 4410 * 4 * 10; });
     }},
    {"DataSizeOfFourGigabytes",
     [](const auto& p) {
       return EncodedWav(p, Encoding::kS16, 2, 44100, 4410,
                         [](auto& h) { h.data_size = 0xFFFFFFFF; });
     }},
    // Half a frame at the end: only whole frames are played.
    {"PartialLastFrame",
     [](const auto& p) {
       const std::string data = GoodData(4410) + std::string("\x01\x02", 2);
       EXPECT_TRUE(testkit::WriteBytes(p, WavBytes({}, data)));
       return Truncated(EncodedWav(p + ".ref", Encoding::kS16, 2, 44100, 4410), 4410);
     }},
    // A zero block size is a header fault that the other fields make up for.
    {"BlockAlignZero",
     [](const auto& p) {
       return EncodedWav(p, Encoding::kS16, 2, 44100, 4410, [](auto& h) { h.block_align = 0; });
     }},
    {"NoFrames", [](const auto& p) { return EncodedWav(p, Encoding::kS16, 2, 44100, 0); }},
    {"Aiff16BitStereo",
     [](const auto& p) {
       return LibsndfileWrites(p, SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 2, 44100, 4410);
     }},
    {"FlacWithoutTotal", FlacWithoutTotal},
    {"Flac16BitMono",
     [](const auto& p) {
       return LibsndfileWrites(p, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1, 32000, 3200);
     }},
};

void PrintTo(const PlayCase& c, std::ostream* os) {
  *os << c.name;
}

class PlayableFile : public ::testing::TestWithParam<PlayCase> {
 protected:
  void SetUp() override { InitOnce(); }

  // Counts end-sync calls and notes the thread they came on.
  struct EndLog {
    std::mutex lock;
    std::condition_variable changed;
    int calls = 0;
    DWORD channel = 0;
    std::thread::id thread;
  };

  static void OnEnd(HSYNC, DWORD channel, DWORD, void* user) {
    auto* log = static_cast<EndLog*>(user);
    std::lock_guard guard(log->lock);
    ++log->calls;
    log->channel = channel;
    log->thread = std::this_thread::get_id();
    log->changed.notify_all();
  }

  testkit::TempDir dir_;
};

// The samples that the stream's decoder gives are the file's, as 16-bit values.
TEST_P(PlayableFile, DecodesTheFilesSamples) {
  const std::string path = dir_.File("play.wav");
  const Expected e = GetParam().make(path);
  std::unique_ptr<playout::Decoder> decoder;
  ASSERT_EQ(playout::Decoder::Open(path.c_str(), &decoder), PLAYOUT_OK);
  EXPECT_EQ(decoder->channels(), static_cast<unsigned>(e.channels));
  EXPECT_EQ(decoder->rate(), static_cast<unsigned>(e.rate));
  EXPECT_EQ(decoder->frames(), static_cast<uint64_t>(e.frames));

  // Asking for more than there is shows both the end and that nothing is read beyond it.
  std::vector<int16_t> got(static_cast<size_t>((e.frames + 100) * e.channels), 0x5A5A);
  ASSERT_EQ(decoder->Read(got.data(), static_cast<uint64_t>(e.frames + 100)),
            static_cast<uint64_t>(e.frames));
  int mismatches = 0;
  for (size_t i = 0; i < e.samples.size(); ++i) {
    if (std::abs(got[i] - e.samples[i]) > e.tolerance && mismatches++ < 5) {
      ADD_FAILURE() << "sample " << i << " (frame " << i / e.channels << "): got " << got[i]
                    << ", want " << e.samples[i] << " +- " << e.tolerance;
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// Through the C interface: the length is the file's, and playing on the no-sound device takes the
// file's time and ends with exactly one end sync, on the engine's thread.
TEST_P(PlayableFile, PlaysToTheEndOnce) {
  const std::string path = dir_.File("play.wav");
  const Expected e = GetParam().make(path);
  const CreateResult created = CreateWithDeadline(path, nullptr);
  ASSERT_NE(created.stream, 0u) << playout_strerror(created.error);
  const HSTREAM stream = created.stream;
  EXPECT_EQ(BASS_ChannelGetLength(stream, 0), static_cast<QWORD>(e.frames) * 2 * e.channels);

  EndLog log;
  ASSERT_NE(BASS_ChannelSetSync(stream, PLAYOUT_SYNC_END, 0, &PlayableFile::OnEnd, &log), 0u);
  const Clock::time_point start = Clock::now();
  ASSERT_TRUE(BASS_ChannelPlay(stream, 0));
  {
    std::unique_lock guard(log.lock);
    ASSERT_TRUE(log.changed.wait_for(guard, std::chrono::seconds(10), [&] {
      return log.calls > 0;
    })) << "no end sync within 10 s";
  }
  const auto took = Clock::now() - start;
  // The no-sound device plays in real time: the sync cannot come before the data has played.
  const auto length = std::chrono::microseconds(e.frames * 1000000 / e.rate);
  EXPECT_GE(took, length - milliseconds(30));

  std::this_thread::sleep_for(milliseconds(300));  // room for a wrong second call
  {
    std::lock_guard guard(log.lock);
    EXPECT_EQ(log.calls, 1);
    EXPECT_EQ(log.channel, stream);
    EXPECT_NE(log.thread, std::this_thread::get_id());
  }
  EXPECT_EQ(BASS_ChannelIsActive(stream), static_cast<DWORD>(PLAYOUT_ACTIVE_STOPPED));
  EXPECT_TRUE(BASS_StreamFree(stream));
}

INSTANTIATE_TEST_SUITE_P(Cases, PlayableFile, ::testing::ValuesIn(kPlayable),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
