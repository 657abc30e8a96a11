// The ten functions on headless Chromium, as a web page that plays a sound file does; the page
// (page.h) is the engine's own: Web Audio's AudioBufferSourceNode or an HTMLAudioElement.
//
// BASS_Init launches one headless Chromium (browser_process.h) with a fresh profile and drives it
// over its DevTools pipe (devtools_pipe.h): a blank page of its own, with the binding endcueEvent
// (Runtime.addBinding) and the engine's page script, which starts what the page plays on. A stream
// hands the file, as read from disk, to the page in base64 (Runtime.evaluate), which decodes it
// as its users do. The cue and the play go to the page in seconds, a quarter of a frame past the
// cue frame's time, so that rounding in the browser (to a microsecond, or to a frame) cannot
// reach the frame before. The page's own end event calls the binding; its Runtime.bindingCalled
// comes to the adapter's DevTools reader thread, which runs the sync callbacks. That thread also
// delivers every reply, so no engine call may be made from inside a callback: there
// BASS_StreamCreateFile, BASS_ChannelPlay and BASS_ChannelSetPosition fail with NOT_SUPPORTED,
// BASS_ChannelIsActive answers from the kit's state, and BASS_StreamFree leaves the stream to the
// kit's release thread. The browser is stopped, reaped and its profile removed when the process
// exits; killed by a signal, the process leaves a browser that quits once its pipe closes.
//
// Devices: 1 and -1 the browser's default output: the sound server that the environment names,
// as Chromium finds it (PulseAudio's protocol, PipeWire's Pulse server too); with no server and no
// card Chromium falls back to an output of its own that plays nothing. Device 0 is that output
// from the start (--disable-audio-output): it plays nothing and keeps time.
//
// Errors: BASS_Init: no browser, a browser that does not start or answer, or
// a page that cannot play: DEVICE_OPEN, with the reason on standard error. BASS_StreamCreateFile:
// a file that is missing, unreadable, not regular or not audio as libsndfile reads it, as playout
// says; one that the page cannot decode: FILE_FORMAT; a browser that has gone or does not answer:
// UNKNOWN. BASS_ChannelPlay and BASS_ChannelSetPosition: a page that refuses: UNKNOWN. The
// browser's own messages go to standard error.
#include <glib.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "browser_process.h"
#include "devtools_pipe.h"
#include "kit/adapter.h"
#include "page.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// How long the browser may take to start and load the page (about 1 s on an idle machine), and to
// answer a call: decoding a long file takes the longest.
constexpr auto kStartLimit = 30000ms;
constexpr auto kCallLimit = 30000ms;

constexpr char kBinding[] = "endcueEvent";

// The time the page is given for `frame` (see the top of this file).
double PageSeconds(uint64_t frame, unsigned rate) {
  return frame == 0 ? 0.0 : (static_cast<double>(frame) + 0.25) / rate;
}

void Report(const std::string& what) {
  std::fprintf(stderr, "chromium: %s\n", what.c_str());
}

// The browser, its pipe and the page's session: one for the process.
class Page {
 public:
  // Launches the browser and loads the page; null, the reason on standard error, if it cannot.
  static std::unique_ptr<Page> Open(const std::string& program, bool silent) {
    std::string error;
    std::unique_ptr<Page> page(new Page);
    page->browser_ = chromium::BrowserProcess::Launch(program, silent, &error);
    if (page->browser_ == nullptr) {
      Report(error);
      return nullptr;
    }
    page->pipe_ = std::make_unique<chromium::DevToolsPipe>(
        page->browser_->commands_fd(), page->browser_->replies_fd(),
        [](const json& event) { OnEvent(event); });
    if (!page->Load(&error)) {
      Report(error);
      return nullptr;
    }
    return page;
  }

  ~Page() {
    if (browser_ != nullptr) browser_->Stop();  // ends the pipe's reader, which the pipe awaits
    pipe_.reset();
  }

  // Evaluates `expression` on the page, awaiting a promise: its value, or nullopt with `*error`
  // set.
  std::optional<json> Evaluate(const std::string& expression, std::chrono::milliseconds limit,
                               std::string* error) {
    const auto result =
        pipe_->Call("Runtime.evaluate",
                    {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}},
                    session_, limit, error);
    if (!result) return std::nullopt;
    if (result->contains("exceptionDetails")) {
      *error = "the page threw: " + (*result)["exceptionDetails"].dump();
      return std::nullopt;
    }
    return result->value("result", json::object()).value("value", json());
  }

  // Evaluates a call of window.endcue's `function` with `arguments` (JSON values); true if it
  // gave "ok". Failures go to standard error.
  bool CallPage(const std::string& function, const json& arguments) {
    std::string expression = "endcue." + function + "(";
    for (size_t i = 0; i < arguments.size(); ++i) {
      expression += (i > 0 ? "," : "") + arguments[i].dump();
    }
    expression += ")";
    std::string error;
    const auto value = Evaluate(expression, kCallLimit, &error);
    if (!value) Report(function + ": " + error);
    return value && *value == "ok";
  }

 private:
  Page() = default;

  // A blank page of its own, with the binding and the engine's script; true once it can play.
  bool Load(std::string* error) {
    const auto target =
        pipe_->Call("Target.createTarget", {{"url", "about:blank"}}, "", kStartLimit, error);
    if (!target) return false;
    const auto attached = pipe_->Call(
        "Target.attachToTarget", {{"targetId", target->value("targetId", "")}, {"flatten", true}},
        "", kStartLimit, error);
    if (!attached) return false;
    session_ = attached->value("sessionId", "");
    if (!pipe_->Call("Runtime.enable", json::object(), session_, kStartLimit, error) ||
        !pipe_->Call("Runtime.addBinding", {{"name", kBinding}}, session_, kStartLimit, error)) {
      return false;
    }
    if (!Evaluate(chromium::kPageScript, kStartLimit, error)) return false;
    const auto started = Evaluate("endcue.start()", kStartLimit, error);
    if (!started) return false;
    if (*started != "ok") {
      *error = "the page cannot play: " + started->dump();
      return false;
    }
    return true;
  }

  // On the DevTools reader thread: the page's end of a play.
  static void OnEvent(const json& event) {
    if (event.value("method", "") != "Runtime.bindingCalled") return;
    const json& params = event.value("params", json::object());
    if (params.value("name", "") != kBinding) return;
    const json payload = json::parse(params.value("payload", ""), nullptr, false);
    if (!payload.is_object() || payload.value("event", "") != "ended") return;
    const json& stream = payload.value("stream", json());
    if (stream.is_number_unsigned()) adapters::Ended(stream.get<HSTREAM>());
  }

  std::unique_ptr<chromium::BrowserProcess> browser_;
  std::unique_ptr<chromium::DevToolsPipe> pipe_;
  std::string session_;
};

class ChromiumVoice : public adapters::Voice {
 public:
  ChromiumVoice(Page& page, HSTREAM handle, unsigned rate)
      : page_(page), handle_(handle), rate_(rate) {}

  ~ChromiumVoice() override { page_.CallPage("free", {handle_}); }

  int Cue(uint64_t frame) override {
    return page_.CallPage("cue", {handle_, PageSeconds(frame, rate_)}) ? PLAYOUT_OK
                                                                       : PLAYOUT_ERROR_UNKNOWN;
  }

  int Play(uint64_t frame) override {
    return page_.CallPage("play", {handle_, PageSeconds(frame, rate_)}) ? PLAYOUT_OK
                                                                        : PLAYOUT_ERROR_UNKNOWN;
  }

  bool Active() override {
    std::string error;
    const auto value =
        page_.Evaluate("endcue.active(" + std::to_string(handle_) + ")", kCallLimit, &error);
    if (!value) Report("active: " + error);
    return value && *value == true;
  }

 private:
  Page& page_;
  const HSTREAM handle_;
  const unsigned rate_;
};

class ChromiumEngine : public adapters::Engine {
 public:
  explicit ChromiumEngine(std::unique_ptr<Page> page) : page_(std::move(page)) {}

  int CreateVoice(HSTREAM handle, const char* path, playout::Decoder& decoder,
                  std::unique_ptr<adapters::Voice>* out) override {
    std::ifstream file(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (!file.good() && !file.eof()) return PLAYOUT_ERROR_FILE_READ;
    gchar* base64 = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    const std::string expression =
        "endcue.open(" + std::to_string(handle) + "," + json(base64).dump() + ")";
    g_free(base64);
    std::string error;
    const auto value = page_->Evaluate(expression, kCallLimit, &error);
    if (!value) {
      Report("open: " + error);
      return PLAYOUT_ERROR_UNKNOWN;
    }
    if (*value != "ok") return PLAYOUT_ERROR_FILE_FORMAT;
    *out = std::make_unique<ChromiumVoice>(*page_, handle, decoder.rate());
    return PLAYOUT_OK;
  }

  // The DevTools reader runs the callbacks and delivers every reply: a call from there would wait
  // on itself.
  bool CallsFromCallbacks() const override { return false; }

 private:
  std::unique_ptr<Page> page_;
};

}  // namespace

namespace adapters {

int StartEngine(int device, unsigned /*freq*/, std::unique_ptr<Engine>* out) {
  std::unique_ptr<Page> page = Page::Open(CHROMIUM_PROGRAM, device == 0);
  if (page == nullptr) return PLAYOUT_ERROR_DEVICE_OPEN;
  *out = std::make_unique<ChromiumEngine>(std::move(page));
  return PLAYOUT_OK;
}

}  // namespace adapters
