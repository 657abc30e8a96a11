// Questions to the private server about its playback streams.
#pragma once

#include <functional>
#include <string>

#include "sound_server.h"

namespace soundkit {

// A client of the server that asks about its playback streams, one question at a time, on the
// caller's thread (a few round trips each, a millisecond or so; `pactl` takes 30 times as long).
class ServerQuery {
 public:
  ServerQuery() = default;
  ~ServerQuery();
  ServerQuery(const ServerQuery&) = delete;
  ServerQuery& operator=(const ServerQuery&) = delete;

  bool Connect(const SoundServer& server);
  // Whether the playback stream of the application named `app` is corked: 1 corked, 0 not, -1
  // no such stream, or no answer within a second.
  int Corked(const std::string& app);

 private:
  // Runs the loop until `done` holds or a second has passed; false on a failure or timeout.
  bool RunUntil(const std::function<bool()>& done);

  void* loop_ = nullptr;     // the pa_mainloop
  void* context_ = nullptr;  // the pa_context
};

}  // namespace soundkit
