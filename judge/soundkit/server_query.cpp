/*
 * Asks a sound server about its playback streams through libpulse, turning the main loop by hand
 * on the caller's thread. Connect makes the loop and the context and has to come first; Corked
 * sends one request and collects its replies. Both wait in RunUntil, the one place where the loop
 * is turned.
 */
#include "server_query.h"

#include <pulse/pulseaudio.h>

#include "timeline.h"

namespace soundkit {

ServerQuery::~ServerQuery() {
  if (context_ != nullptr) {
    // The context was made on the loop's API, so it goes before the loop does.
    pa_context_disconnect(static_cast<pa_context*>(context_));
    pa_context_unref(static_cast<pa_context*>(context_));
  }
  if (loop_ != nullptr) pa_mainloop_free(static_cast<pa_mainloop*>(loop_));
}

bool ServerQuery::RunUntil(const std::function<bool()>& done) {
  auto* loop = static_cast<pa_mainloop*>(loop_);
  auto* context = static_cast<pa_context*>(context_);
  const auto until = Clock::now() + std::chrono::seconds(1);
  while (!done()) {
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) || Clock::now() >= until) return false;
    // Blocks for at most 10 ms, so that a server that never answers is noticed.
    pa_mainloop_prepare(loop, 10000);
    if (pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0) return false;
  }
  return true;
}

bool ServerQuery::Connect(const SoundServer& server) {
  auto* loop = pa_mainloop_new();
  auto* context = pa_context_new(pa_mainloop_get_api(loop), "endcue-tests-query");
  // Kept before connecting: RunUntil reads them, and the destructor frees them after a failed
  // connection too.
  loop_ = loop;
  context_ = context;
  if (pa_context_connect(context, server.Address().c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return false;
  }
  return RunUntil([&] { return pa_context_get_state(context) == PA_CONTEXT_READY; });
}

int ServerQuery::Corked(const std::string& app) {
  struct Answer {
    const std::string& app;
    int corked = -1;
    bool done = false;
  } answer{app};
  pa_operation* op = pa_context_get_sink_input_info_list(
      static_cast<pa_context*>(context_),
      [](pa_context*, const pa_sink_input_info* info, int eol, void* user) {
        auto* a = static_cast<Answer*>(user);
        // libpulse calls this once for each stream and once more at the end with no info, so eol
        // is checked before info is read.
        if (eol != 0) {
          a->done = true;
          return;
        }
        const char* name = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_NAME);
        if (name != nullptr && a->app == name) a->corked = info->corked ? 1 : 0;
      },
      &answer);
  if (op == nullptr) return -1;
  const bool answered = RunUntil([&] { return answer.done; });
  pa_operation_unref(op);
  return answered ? answer.corked : -1;
}

}  // namespace soundkit
