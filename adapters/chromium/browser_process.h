// One headless Chromium of our own: launched with a fresh profile and its DevTools pipe on fds 3
// and 4, stopped, reaped and its profile removed at Stop - which also runs when the process exits,
// since the engine that owns the browser lives until then; a profile left by a process that
// ended without its exit handlers is removed by the next launch.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>

namespace chromium {

class BrowserProcess {
 public:
  // Starts `program` headless with its DevTools pipe, playing to the default output or, with
  // `silent`, to Chromium's own output that plays nothing and keeps time (--disable-audio-output);
  // null, with `*error` set, if it cannot.
  static std::unique_ptr<BrowserProcess> Launch(const std::string& program, bool silent,
                                                std::string* error);
  ~BrowserProcess();
  BrowserProcess(const BrowserProcess&) = delete;
  BrowserProcess& operator=(const BrowserProcess&) = delete;

  // Our ends of the pipe: commands go to `commands_fd`, replies and events come from
  // `replies_fd` (closed by the DevTools reader once the browser has gone).
  int commands_fd() const { return commands_fd_; }
  int replies_fd() const { return replies_fd_; }

  // Ends the browser (it quits by itself once its command pipe closes; killed if it has not
  // within a grace period), reaps it and removes its profile. Safe to call more than once.
  void Stop();

 private:
  BrowserProcess() = default;

  pid_t pid_ = -1;
  int commands_fd_ = -1;
  int replies_fd_ = -1;
  std::string profile_;
  std::atomic<bool> stopped_{false};
};

}  // namespace chromium
