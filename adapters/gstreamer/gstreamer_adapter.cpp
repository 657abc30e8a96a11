// The ten functions on GStreamer 1.22, as an application that plays a sound file with it does.
//
// A stream is a pipeline of its own: filesrc ! wavparse ! audioconvert ! audioresample ! sink,
// made at BASS_StreamCreateFile and prerolled there (PAUSED). A pipeline re-armed for a second
// play by a flushing seek loses the start of what it plays next now and then; a new one per
// stream does not. Cueing is an accurate flushing seek in PAUSED (the frame's time rounded up, so
// that wavparse, which rounds the time back down to a frame, lands on that frame), waited for
// until the pipeline has prerolled again. BASS_ChannelPlay sets the pipeline PLAYING. The end is
// GST_MESSAGE_EOS as a bus *sync* handler sees it: on the sink's streaming thread, when the sink
// has played up to the last sample on its clock; a bus watch would add a main loop's delay. The
// sync callbacks run there. A stream played again after its end is sought to its position first,
// as GStreamer needs after EOS.
//
// Devices: 1 and -1 autoaudiosink, the sink that playbin and gst-play-1.0 use and so what
// GStreamer's users get: pulsesink where a PulseAudio or PipeWire server answers, else alsasink.
// 0 fakesink with sync=true, GStreamer's own output that plays nothing but keeps time. The sink
// negotiates its own rate: BASS_Init's freq is not imposed on it (audioresample converts where
// the sink asks another rate). Only WAV files play (wavparse).
//
// Errors: BASS_Init: GStreamer does not start (gst_init_check) or the sink element is missing:
// PLAYOUT_ERROR_DEVICE_OPEN; the sink refuses to open (no server, no card): DEVICE_OPEN.
// BASS_StreamCreateFile: a file that is missing, unreadable, not regular or not audio as
// libsndfile reads it, as playout says; a pipeline element missing: NOT_SUPPORTED; the pipeline
// fails to preroll because of the sink: DEVICE_OPEN, because of the file (not a WAV wavparse
// reads): FILE_FORMAT; no preroll within 5 s: DEVICE_OPEN. BASS_ChannelSetPosition: the seek is
// refused or never completes: FILE_READ. BASS_ChannelPlay: the state change fails: DEVICE_OPEN.
// GStreamer's own messages (its debug log, GLib's warnings) go to standard error.
#include <gst/gst.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "kit/adapter.h"

namespace {

constexpr GstClockTime kPrerollLimit = 5 * GST_SECOND;

bool device_zero = false;

// Taken by a voice before its streaming threads start and by each message they post: GStreamer
// hands its work to those threads through GLib's futex locks, which ThreadSanitizer does not see,
// so this one shows it that the voice was made before the threads read it.
std::mutex published;

// Where the first error in a pipeline came from.
enum class Fault { kNone, kSink, kOther };

GstElement* MakeSink() {
  if (!device_zero) return gst_element_factory_make("autoaudiosink", nullptr);
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  if (sink != nullptr) g_object_set(sink, "sync", TRUE, nullptr);
  return sink;
}

class GstVoice : public adapters::Voice {
 public:
  GstVoice(HSTREAM handle, unsigned rate) : handle_(handle), rate_(rate) {}

  ~GstVoice() override {
    if (pipeline_ == nullptr) return;
    // Stops the streaming threads: no message of this pipeline comes after this.
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    GstBus* bus = gst_element_get_bus(pipeline_);
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
    gst_object_unref(pipeline_);
  }

  int Build(const char* path) {
    pipeline_ = gst_pipeline_new(nullptr);
    GstElement* source = gst_element_factory_make("filesrc", nullptr);
    GstElement* parse = gst_element_factory_make("wavparse", nullptr);
    GstElement* convert = gst_element_factory_make("audioconvert", nullptr);
    GstElement* resample = gst_element_factory_make("audioresample", nullptr);
    sink_ = MakeSink();
    if (pipeline_ == nullptr || !source || !parse || !convert || !resample || !sink_) {
      for (GstElement* e : {source, parse, convert, resample, sink_}) {
        if (e != nullptr) gst_object_unref(e);
      }
      sink_ = nullptr;
      return PLAYOUT_ERROR_NOT_SUPPORTED;
    }
    g_object_set(source, "location", path, nullptr);
    gst_bin_add_many(GST_BIN(pipeline_), source, parse, convert, resample, sink_, nullptr);
    if (!gst_element_link_many(source, parse, convert, resample, sink_, nullptr)) {
      return PLAYOUT_ERROR_NOT_SUPPORTED;
    }
    GstBus* bus = gst_element_get_bus(pipeline_);
    gst_bus_set_sync_handler(bus, &GstVoice::OnMessage, this, nullptr);
    gst_object_unref(bus);
    { std::lock_guard publish(published); }
    gst_element_set_state(pipeline_, GST_STATE_PAUSED);
    return WaitForPreroll(PLAYOUT_ERROR_FILE_FORMAT);
  }

  int Cue(uint64_t frame) override {
    const GstClockTime time = gst_util_uint64_scale_int_ceil(frame, GST_SECOND, rate_);
    if (!gst_element_seek_simple(
            pipeline_, GST_FORMAT_TIME,
            static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
            static_cast<gint64>(time))) {
      return PLAYOUT_ERROR_FILE_READ;
    }
    if (const int error = WaitForPreroll(PLAYOUT_ERROR_FILE_READ)) return error;
    cued_ = frame;
    at_cue_ = true;
    return PLAYOUT_OK;
  }

  int Play(uint64_t frame) override {
    if (!at_cue_ || cued_ != frame) {
      if (const int error = Cue(frame)) return error;
    }
    at_cue_ = false;
    ended_.store(false);
    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      return PLAYOUT_ERROR_DEVICE_OPEN;
    }
    return PLAYOUT_OK;
  }

  bool Active() override {
    if (ended_.load() || fault_.load() != Fault::kNone) return false;
    GstState current = GST_STATE_VOID_PENDING;
    GstState pending = GST_STATE_VOID_PENDING;
    gst_element_get_state(pipeline_, &current, &pending, 0);
    return current == GST_STATE_PLAYING || pending == GST_STATE_PLAYING;
  }

 private:
  // Waits for a state change or seek to complete: PLAYOUT_OK, or `file_error` when the pipeline
  // failed elsewhere than in the sink.
  int WaitForPreroll(int file_error) {
    const GstStateChangeReturn result =
        gst_element_get_state(pipeline_, nullptr, nullptr, kPrerollLimit);
    if (result == GST_STATE_CHANGE_SUCCESS || result == GST_STATE_CHANGE_NO_PREROLL) {
      return PLAYOUT_OK;
    }
    if (result == GST_STATE_CHANGE_ASYNC) return PLAYOUT_ERROR_DEVICE_OPEN;
    return fault_.load() == Fault::kSink ? PLAYOUT_ERROR_DEVICE_OPEN : file_error;
  }

  // On the thread that posts: EOS comes from the sink's streaming thread. Every message is
  // dropped here, since nothing else reads the bus.
  static GstBusSyncReply OnMessage(GstBus*, GstMessage* message, gpointer data) {
    auto* self = static_cast<GstVoice*>(data);
    { std::lock_guard see(published); }
    switch (GST_MESSAGE_TYPE(message)) {
      case GST_MESSAGE_EOS:
        self->ended_.store(true);
        adapters::Ended(self->handle_);
        break;
      case GST_MESSAGE_ERROR: {
        GstObject* from = GST_MESSAGE_SRC(message);
        const bool in_sink =
            from == GST_OBJECT(self->sink_) ||
            (GST_IS_ELEMENT(from) && gst_object_has_as_ancestor(from, GST_OBJECT(self->sink_)));
        Fault none = Fault::kNone;
        self->fault_.compare_exchange_strong(none, in_sink ? Fault::kSink : Fault::kOther);
        break;
      }
      default:
        break;
    }
    // A handler that drops a message unrefs it: the bus does not.
    gst_message_unref(message);
    return GST_BUS_DROP;
  }

  const HSTREAM handle_;
  const unsigned rate_;
  GstElement* pipeline_ = nullptr;
  GstElement* sink_ = nullptr;  // owned by pipeline_
  uint64_t cued_ = 0;
  bool at_cue_ = true;  // the pipeline stands at cued_, not played since
  std::atomic<bool> ended_{false};
  std::atomic<Fault> fault_{Fault::kNone};
};

class GstEngine : public adapters::Engine {
 public:
  int CreateVoice(HSTREAM handle, const char* path, playout::Decoder& decoder,
                  std::unique_ptr<adapters::Voice>* out) override {
    auto voice = std::make_unique<GstVoice>(handle, decoder.rate());
    if (const int error = voice->Build(path)) return error;
    *out = std::move(voice);
    return PLAYOUT_OK;
  }
};

}  // namespace

namespace adapters {

int StartEngine(int device, unsigned /*freq*/, std::unique_ptr<Engine>* out) {
  GError* error = nullptr;
  if (!gst_init_check(nullptr, nullptr, &error)) {
    g_clear_error(&error);
    return PLAYOUT_ERROR_DEVICE_OPEN;
  }
  device_zero = device == 0;
  // The sink must open now, as a device does at BASS_Init.
  GstElement* sink = MakeSink();
  if (sink == nullptr) return PLAYOUT_ERROR_DEVICE_OPEN;
  gst_object_ref_sink(sink);
  const bool opened = gst_element_set_state(sink, GST_STATE_READY) != GST_STATE_CHANGE_FAILURE;
  gst_element_set_state(sink, GST_STATE_NULL);
  gst_object_unref(sink);
  if (!opened) return PLAYOUT_ERROR_DEVICE_OPEN;
  *out = std::make_unique<GstEngine>();
  return PLAYOUT_OK;
}

}  // namespace adapters
