// The DevTools protocol over the browser's pipe: JSON messages, each ended by a NUL. Commands
// carry an id and wait for the reply of that id; every other message (an event) goes to a
// handler on the reader thread, the one thread that reads the pipe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace chromium {

class DevToolsPipe {
 public:
  using EventHandler = std::function<void(const nlohmann::json& event)>;

  // Starts reading `replies_fd` (which it closes once the browser has gone); writes commands to
  // `commands_fd`, which it does not own.
  DevToolsPipe(int commands_fd, int replies_fd, EventHandler on_event);
  // Waits for the reader, which ends once the browser has gone: stop the browser first.
  ~DevToolsPipe();
  DevToolsPipe(const DevToolsPipe&) = delete;
  DevToolsPipe& operator=(const DevToolsPipe&) = delete;

  // Sends `method` (to `session`, or to the browser when empty) and waits up to `limit` for its
  // reply: the result, or nullopt with `*error` set (an error reply, a gone browser, no reply).
  std::optional<nlohmann::json> Call(const std::string& method, const nlohmann::json& params,
                                     const std::string& session, std::chrono::milliseconds limit,
                                     std::string* error);

 private:
  void ReadMessages();
  void Dispatch(const std::string& text);

  const int commands_fd_;
  const int replies_fd_;
  const EventHandler on_event_;

  std::mutex command_write_lock_;  // one command at a time on the pipe
  std::mutex replies_lock_;        // guards next_id_, replies_, abandoned_, gone_
  std::condition_variable replied_;
  int next_id_ = 0;
  std::map<int, nlohmann::json> replies_;  // replies not yet taken, by id
  std::set<int> abandoned_;                // calls that gave up waiting: their replies are dropped
  bool gone_ = false;                      // the browser's end of the pipe has closed

  std::thread reader_;
};

}  // namespace chromium
