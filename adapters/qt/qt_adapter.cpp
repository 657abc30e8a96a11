// The ten functions on Qt 6.4 Multimedia, as a Qt program that plays a sound file does: a
// QMediaPlayer with a QAudioOutput per stream, the end at mediaStatusChanged(EndOfMedia). One
// source builds two engines, one per media backend of Qt's (QT_MEDIA_BACKEND_NAME): "qt" on
// GStreamer, Qt's default on Linux, and "qt_ffmpeg" on its FFmpeg backend. The adapter sets
// QT_MEDIA_BACKEND to it before Qt Multimedia is first used, so that a user's own setting cannot
// swap the engine, and BASS_Init fails where Qt has loaded another backend instead.
//
// Qt's objects live on a thread of the adapter's ("qt-events") that runs a QCoreApplication's
// event loop, as a Qt program's main thread does; every call into Qt is made there, the ten
// functions waiting for it (a blocking queued call). A stream's player is given its file at
// BASS_StreamCreateFile (setSource). BASS_ChannelPlay seeks (setPosition, in Qt's whole
// milliseconds: the first millisecond at or after the cue frame) and plays once the media has
// loaded and can seek, as Qt's users do: the FFmpeg backend has loaded a file when setSource
// returns; GStreamer's says LoadedMedia later, and its media cannot seek until its pipeline has
// prerolled (a seek before is ignored, and the file plays from its start), so a play there pauses
// the player first and seeks at seekableChanged. The end is mediaStatusChanged(EndOfMedia) after
// that play, which Qt emits on the event thread; the sync callbacks run there. Since the ten
// functions wait for that thread while they hold the kit's engine lock, they cannot be called from
// inside a callback: there BASS_StreamCreateFile, BASS_ChannelPlay and BASS_ChannelSetPosition fail
// with NOT_SUPPORTED, BASS_ChannelIsActive answers from the kit's state, and BASS_StreamFree leaves
// the player to the kit's release thread.
//
// Devices: 1 and -1 Qt's default audio output (QMediaDevices::defaultAudioOutput: the sound
// server's default sink). A player without an audio output plays nothing and keeps no time (on
// neither backend did a 1 s file reach EndOfMedia within 5 s): device 0 is NO_DEVICE.
//
// Errors: BASS_Init: device 0: NO_DEVICE; no event thread, no default audio output, or a backend
// other than the one named: DEVICE_OPEN. BASS_StreamCreateFile: a file that is missing,
// unreadable, not regular or not audio as libsndfile reads it, as playout says. BASS_ChannelPlay:
// media that Qt cannot read (InvalidMedia): FILE_FORMAT. Qt's and its backends' own messages go to
// standard error.
#include <link.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <QtCore/QCoreApplication>
#include <QtCore/QThread>
#include <QtCore/QUrl>
#include <QtMultimedia/QAudioDevice>
#include <QtMultimedia/QAudioOutput>
#include <QtMultimedia/QMediaDevices>
#include <QtMultimedia/QMediaPlayer>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "kit/adapter.h"

#ifndef QT_MEDIA_BACKEND_NAME
#error "QT_MEDIA_BACKEND_NAME names Qt's media backend: gstreamer or ffmpeg"
#endif

namespace {

// The thread that runs Qt's event loop, where every Qt object of the adapter lives. Started once,
// never stopped: the kit keeps its engine until the process ends.
class QtEventThread {
 public:
  // Starts the thread and its application; false where it could not.
  bool Start() {
    try {
      std::thread(&QtEventThread::Run, this).detach();
    } catch (const std::system_error&) {
      return false;
    }
    std::unique_lock lock(started_lock_);
    started_.wait(lock, [&] { return context_ != nullptr; });
    return true;
  }

  // Runs `work` on the event thread and returns once it has.
  void Call(const std::function<void()>& work) {
    if (QThread::currentThread() == context_->thread()) {
      work();
    } else {
      QMetaObject::invokeMethod(context_, work, Qt::BlockingQueuedConnection);
    }
  }

 private:
  void Run() {
    pthread_setname_np(pthread_self(), "qt-events");
    static int argc = 1;
    static char name[] = "endcue";
    static char* argv[] = {name, nullptr};
    QCoreApplication application(argc, argv);
    QObject context;
    {
      std::lock_guard lock(started_lock_);
      context_ = &context;
    }
    started_.notify_all();
    QCoreApplication::exec();
  }

  std::mutex started_lock_;  // guards context_ until the thread has started
  std::condition_variable started_;
  QObject* context_ = nullptr;
};

QtEventThread* events = nullptr;  // set once by StartEngine

// Ends the process at its exit with the status it exits with, before the static objects of Qt
// Multimedia are destroyed: their teardown frees the PulseAudio connection that a playing audio
// output of the FFmpeg backend still uses from its own threads, and PulseAudio aborts the process.
// Leaks are still looked for first in a LeakSanitizer build.
void EndAtExit(int status, void* /*unused*/) {
#if defined(__SANITIZE_ADDRESS__)
  __lsan_do_leak_check();
#endif
  std::_Exit(status);
}

// Registers EndAtExit, to run before the exit destroys the static objects made until now.
void EndAtExitBeforeQtStatics() {
  on_exit(EndAtExit, nullptr);
}

// Whether Qt has loaded the media backend plugin of QT_MEDIA_BACKEND_NAME.
bool BackendLoaded() {
  static const std::string plugin = "/lib" QT_MEDIA_BACKEND_NAME "mediaplugin.so";
  auto visit = [](dl_phdr_info* info, size_t, void*) -> int {
    const std::string path = info->dlpi_name;
    return path.size() >= plugin.size() &&
           path.compare(path.size() - plugin.size(), plugin.size(), plugin) == 0;
  };
  return dl_iterate_phdr(visit, nullptr) != 0;
}

// The first whole millisecond at or after `frame`, for Qt's positions.
qint64 MillisecondAtOrAfter(uint64_t frame, unsigned rate) {
  return static_cast<qint64>((frame * 1000 + rate - 1) / rate);
}

class QtVoice : public adapters::Voice {
 public:
  // On the event thread.
  QtVoice(HSTREAM handle, const char* path, unsigned rate)
      : handle_(handle), rate_(rate), player_(new QMediaPlayer) {
    player_->setAudioOutput(new QAudioOutput(QMediaDevices::defaultAudioOutput(), player_));
    QObject::connect(player_, &QMediaPlayer::mediaStatusChanged, player_,
                     [this](QMediaPlayer::MediaStatus status) { OnStatus(status); });
    QObject::connect(player_, &QMediaPlayer::seekableChanged, player_, [this](bool seekable) {
      if (seekable) TryStart();
    });
    player_->setSource(QUrl::fromLocalFile(QString::fromLocal8Bit(path)));
  }

  ~QtVoice() override {
    armed_.store(false);
    events->Call([&] { delete player_; });  // its audio output and connections with it
  }

  int Cue(uint64_t /*frame*/) override {
    // Taken at the next play, which seeks once the media can.
    return PLAYOUT_OK;
  }

  int Play(uint64_t frame) override {
    int error = PLAYOUT_OK;
    events->Call([&] {
      if (player_->mediaStatus() == QMediaPlayer::InvalidMedia) {
        error = PLAYOUT_ERROR_FILE_FORMAT;
        return;
      }
      armed_.store(true);
      waiting_play_ms_ = MillisecondAtOrAfter(frame, rate_);
      TryStart();
    });
    return error;
  }

  bool Active() override {
    bool active = false;
    events->Call([&] {
      active =
          waiting_play_ms_.has_value() || player_->playbackState() == QMediaPlayer::PlayingState;
    });
    return active;
  }

 private:
  // On the event thread: the seek and play of a play that waits, once the media has loaded and
  // can seek. A loaded media that cannot seek yet (GStreamer's until its pipeline has prerolled)
  // is paused, which prerolls it; seekableChanged comes back here.
  void TryStart() {
    if (!waiting_play_ms_) return;
    const QMediaPlayer::MediaStatus status = player_->mediaStatus();
    if (status == QMediaPlayer::NoMedia || status == QMediaPlayer::LoadingMedia) return;
    if (!player_->isSeekable()) {
      if (player_->playbackState() == QMediaPlayer::StoppedState) player_->pause();
      return;
    }
    player_->setPosition(*waiting_play_ms_);
    waiting_play_ms_.reset();
    player_->play();
  }

  // On the event thread, as Qt emits mediaStatusChanged.
  void OnStatus(QMediaPlayer::MediaStatus status) {
    if (status == QMediaPlayer::LoadedMedia) {
      TryStart();
    } else if (status == QMediaPlayer::EndOfMedia) {
      // Once more after the first play, which made the audio output's static objects.
      static std::once_flag first_end;
      std::call_once(first_end, EndAtExitBeforeQtStatics);
      if (armed_.exchange(false)) adapters::Ended(handle_);
    } else if (status == QMediaPlayer::InvalidMedia) {
      armed_.store(false);
      waiting_play_ms_.reset();
    }
  }

  const HSTREAM handle_;
  const unsigned rate_;
  QMediaPlayer* const player_;  // used and deleted on the event thread only
  // The cue of a play waiting for the media to load or become seekable; event thread only.
  std::optional<qint64> waiting_play_ms_;
  std::atomic<bool> armed_{false};  // the end of the current play is still to come
};

class QtEngine : public adapters::Engine {
 public:
  int CreateVoice(HSTREAM handle, const char* path, playout::Decoder& decoder,
                  std::unique_ptr<adapters::Voice>* out) override {
    events->Call([&] { *out = std::make_unique<QtVoice>(handle, path, decoder.rate()); });
    return PLAYOUT_OK;
  }
  // The ten functions wait for the event thread, which runs the callbacks.
  bool CallsFromCallbacks() const override { return false; }
};

}  // namespace

namespace adapters {

int StartEngine(int device, unsigned /*freq*/, std::unique_ptr<Engine>* out) {
  if (device == 0) return PLAYOUT_ERROR_NO_DEVICE;
  qputenv("QT_MEDIA_BACKEND", QT_MEDIA_BACKEND_NAME);
  auto thread = std::make_unique<QtEventThread>();
  if (!thread->Start()) return PLAYOUT_ERROR_DEVICE_OPEN;
  events = thread.release();
  bool opened = false;
  events->Call([&] {
    // A player, as a device opens at BASS_Init: Qt loads its backend for the first one.
    QMediaPlayer player;
    opened = !QMediaDevices::defaultAudioOutput().isNull() && BackendLoaded();
  });
  if (!opened) return PLAYOUT_ERROR_DEVICE_OPEN;
  EndAtExitBeforeQtStatics();
  *out = std::make_unique<QtEngine>();
  return PLAYOUT_OK;
}

}  // namespace adapters
