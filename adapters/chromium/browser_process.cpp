// Launching, stopping and reaping the browser; no shell: the argv is built here, and nothing from
// outside reaches it but the profile folder that we made.
#include "browser_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

extern char** environ;

namespace chromium {

namespace {

// How long the browser may take to quit by itself once its command pipe has closed.
constexpr auto kQuitGrace = std::chrono::seconds(3);

// The browser stopped at exit: only one is ever launched per process, by BASS_Init.
std::atomic<BrowserProcess*> at_exit{nullptr};

void StopAtExit() {
  if (BrowserProcess* browser = at_exit.load()) browser->Stop();
}

// `fd` moved to 10 or above, close-on-exec, so that the child's dup2 onto 3 and 4 never meets one
// of the descriptors it is given; -1 on failure (`fd` is closed either way).
int MovedHigh(int fd) {
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 10);
  close(fd);
  return moved;
}

void CloseAll(std::initializer_list<int> fds) {
  for (const int fd : fds) {
    if (fd >= 0) close(fd);
  }
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;
}

// Removes a folder and what is in it; what a quitting child still writes meanwhile is caught by
// a second pass.
void RemoveTree(const std::string& path) {
  for (int pass = 0; pass < 2; ++pass) {
    nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    if (access(path.c_str(), F_OK) != 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The profiles' folder and the start of their names, which hold the id of the process that made
// them: "<folder>/endcue-chromium-<pid>-XXXXXX".
std::string ProfileFolder() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}
constexpr char kProfilePrefix[] = "endcue-chromium-";

// Removes the profiles of processes that have gone without removing theirs: ended by a signal, or
// by _exit from a callback, where no exit handler runs. Their browsers have quit, since their
// command pipes closed with them.
void RemoveStaleProfiles(const std::string& folder) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (std::strncmp(name, kProfilePrefix, sizeof kProfilePrefix - 1) != 0) continue;
    char* end = nullptr;
    const long pid = std::strtol(name + sizeof kProfilePrefix - 1, &end, 10);
    if (pid <= 0 || *end != '-' || pid == getpid()) continue;
    if (kill(pid_t(pid), 0) != 0 && errno == ESRCH) RemoveTree(folder + "/" + name);
  }
  closedir(dir);
}

}  // namespace

std::unique_ptr<BrowserProcess> BrowserProcess::Launch(const std::string& program, bool silent,
                                                       std::string* error) {
  if (access(program.c_str(), X_OK) != 0) {
    *error = "no browser at " + program + " (Debian's package chromium)";
    return nullptr;
  }
  const std::string folder = ProfileFolder();
  RemoveStaleProfiles(folder);
  std::string profile = folder + "/" + kProfilePrefix + std::to_string(getpid()) + "-XXXXXX";
  if (mkdtemp(profile.data()) == nullptr) {
    *error = "cannot make a profile folder: " + std::string(std::strerror(errno));
    return nullptr;
  }
  // Commands go through a socket, written with MSG_NOSIGNAL: a browser that has gone gives an
  // error, not SIGPIPE. Replies come through a pipe.
  int commands[2] = {-1, -1};
  int replies[2] = {-1, -1};
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, commands) != 0 ||
      pipe2(replies, O_CLOEXEC) != 0) {
    *error = "cannot make the DevTools pipe: " + std::string(std::strerror(errno));
    CloseAll({commands[0], commands[1], replies[0], replies[1]});
    RemoveTree(profile);
    return nullptr;
  }
  const int ours_commands = MovedHigh(commands[0]);
  const int theirs_commands = MovedHigh(commands[1]);
  const int ours_replies = MovedHigh(replies[0]);
  const int theirs_replies = MovedHigh(replies[1]);

  const std::string profile_flag = "--user-data-dir=" + profile;
  std::vector<const char*> argv = {program.c_str(),
                                   "--headless=new",
                                   "--no-sandbox",
                                   "--no-first-run",
                                   "--autoplay-policy=no-user-gesture-required",
                                   "--remote-debugging-pipe",
                                   profile_flag.c_str()};
  if (silent) argv.push_back("--disable-audio-output");
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 2, 1);  // its messages never reach our output
  posix_spawn_file_actions_adddup2(&actions, theirs_commands, 3);
  posix_spawn_file_actions_adddup2(&actions, theirs_replies, 4);
  posix_spawn_file_actions_addclosefrom_np(&actions, 5);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr,
                                  const_cast<char* const*>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&actions);
  CloseAll({theirs_commands, theirs_replies});
  if (spawned != 0 || ours_commands < 0 || ours_replies < 0) {
    *error = "cannot start " + program + ": " + std::strerror(spawned != 0 ? spawned : EMFILE);
    if (spawned == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    CloseAll({ours_commands, ours_replies});
    RemoveTree(profile);
    return nullptr;
  }

  std::unique_ptr<BrowserProcess> browser(new BrowserProcess);
  browser->pid_ = pid;
  browser->commands_fd_ = ours_commands;
  browser->replies_fd_ = ours_replies;
  browser->profile_ = std::move(profile);
  at_exit.store(browser.get());
  static std::once_flag registered;
  std::call_once(registered, [] { std::atexit(StopAtExit); });
  return browser;
}

void BrowserProcess::Stop() {
  if (stopped_.exchange(true)) return;
  BrowserProcess* self = this;
  at_exit.compare_exchange_strong(self, nullptr);
  // The browser quits once its command pipe closes; the reader sees the replies' end then.
  shutdown(commands_fd_, SHUT_RDWR);
  const auto deadline = std::chrono::steady_clock::now() + kQuitGrace;
  while (waitpid(pid_, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  RemoveTree(profile_);
}

BrowserProcess::~BrowserProcess() {
  Stop();
  close(commands_fd_);  // here, not in Stop: a call may still be writing while the process exits
}

}  // namespace chromium
