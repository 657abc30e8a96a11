/*
 * Lets several threads share one pipe by pairing replies with their callers. Call numbers a
 * command, writes it and sleeps on replied_, while the reader thread splits the incoming bytes
 * into messages. Dispatch then files a reply under its id and wakes the sleepers, or runs the
 * event handler. Once reading ends, gone_ fails the calls still waiting and those made later.
 */
#include "devtools_pipe.h"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace chromium {

DevToolsPipe::DevToolsPipe(int commands_fd, int replies_fd, EventHandler on_event)
    : commands_fd_(commands_fd), replies_fd_(replies_fd), on_event_(std::move(on_event)) {
  // Started in the body, after the descriptors, handler, locks and maps that the thread uses have
  // been initialised.
  reader_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "devtools-reader");
    ReadMessages();
  });
}

DevToolsPipe::~DevToolsPipe() {
  reader_.join();
}

std::optional<nlohmann::json> DevToolsPipe::Call(const std::string& method,
                                                 const nlohmann::json& params,
                                                 const std::string& session,
                                                 std::chrono::milliseconds limit,
                                                 std::string* error) {
  int id = 0;
  {
    std::lock_guard guard(replies_lock_);
    if (gone_) {
      *error = "the browser has gone";
      return std::nullopt;
    }
    id = ++next_id_;
  }
  nlohmann::json command = {{"id", id}, {"method", method}, {"params", params}};
  if (!session.empty()) command["sessionId"] = session;
  const std::string text = command.dump() + '\0';
  {
    std::lock_guard guard(command_write_lock_);
    // send may take only part of the text, so the loop resumes at `sent`; the lock keeps another
    // command's bytes from landing in between.
    for (size_t sent = 0; sent < text.size();) {
      const ssize_t n = send(commands_fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        *error = method + ": cannot write to the browser: " + std::strerror(errno);
        return std::nullopt;
      }
      sent += size_t(n);
    }
  }
  std::unique_lock lock(replies_lock_);
  if (!replied_.wait_for(lock, limit, [&] { return gone_ || replies_.count(id) > 0; })) {
    // Still under the lock of the last check, so a late reply finds its id here and cannot stay in
    // replies_ for good.
    abandoned_.insert(id);
    *error = method + ": no reply within " + std::to_string(limit.count()) + " ms";
    return std::nullopt;
  }
  const auto it = replies_.find(id);
  // Looked up before gone_ counts: a reply that arrived ahead of the close is still returned.
  if (it == replies_.end()) {
    *error = method + ": the browser has gone";
    return std::nullopt;
  }
  nlohmann::json reply = std::move(it->second);
  replies_.erase(it);
  lock.unlock();
  if (reply.contains("error")) {
    *error = method + ": " + reply["error"].value("message", reply["error"].dump());
    return std::nullopt;
  }
  return reply.contains("result") ? std::move(reply["result"]) : nlohmann::json::object();
}

void DevToolsPipe::ReadMessages() {
  std::string pending;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(replies_fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, size_t(n));
    size_t start = 0;
    // A read may end mid-message: with 3 bytes, a NUL and 2 more, `end` is 3, `start` becomes 4,
    // and the last 2 bytes stay for the next read.
    for (size_t end; (end = pending.find('\0', start)) != std::string::npos; start = end + 1) {
      Dispatch(pending.substr(start, end - start));
    }
    pending.erase(0, start);
  }
  close(replies_fd_);
  std::lock_guard guard(replies_lock_);
  gone_ = true;
  replied_.notify_all();
}

void DevToolsPipe::Dispatch(const std::string& text) {
  nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return;
  if (message.contains("id") && message["id"].is_number_integer()) {
    const int id = message["id"].get<int>();
    std::lock_guard guard(replies_lock_);
    if (abandoned_.erase(id) > 0) return;
    replies_[id] = std::move(message);
    replied_.notify_all();
  } else if (message.contains("method")) {
    // Runs without replies_lock_, so other threads can still send meanwhile; their replies wait
    // until the handler returns.
    on_event_(message);
  }
}

}  // namespace chromium
