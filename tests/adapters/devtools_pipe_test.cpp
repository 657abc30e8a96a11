// The Chromium adapters' DevTools pipe against a browser played by the test on the other ends of a
// real socket and pipe: replies found by their id however the bytes are split, events handed on,
// error replies, and a browser that goes while a call waits.
#include "chromium/devtools_pipe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A hang must fail the test, not block the suite.
constexpr auto kLimit = 10s;

// The browser's side: reads the commands the pipe sends, writes what a case says.
class FakeBrowser {
 public:
  FakeBrowser() {
    int commands[2];
    int replies[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, commands), 0);
    EXPECT_EQ(pipe2(replies, O_CLOEXEC), 0);
    ours_commands = commands[0];
    theirs_commands = commands[1];
    ours_replies = replies[0];
    theirs_replies = replies[1];
  }
  ~FakeBrowser() {
    Go();
    close(ours_commands);
    close(theirs_commands);
  }

  // The next command, up to its NUL.
  json ReadCommand() {
    std::string text;
    char c;
    while (read(theirs_commands, &c, 1) == 1 && c != '\0') text += c;
    return json::parse(text, nullptr, false);
  }
  void Write(const std::string& bytes) {
    ASSERT_EQ(write(theirs_replies, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  // The browser has gone: its end of the replies closes.
  void Go() {
    if (theirs_replies >= 0) close(theirs_replies);
    theirs_replies = -1;
  }

  int ours_commands = -1;
  int theirs_commands = -1;
  int ours_replies = -1;
  int theirs_replies = -1;
};

std::string Message(const json& message) {
  return message.dump() + '\0';
}

TEST(DevToolsPipe, RepliesAndEventsArriveHoweverTheBytesAreSplit) {
  // Each case: where the browser cuts the bytes of an event, a line that is no JSON and the
  // reply into separate writes, as offsets from the end of the event (its NUL included).
  struct Case {
    const char* what;
    std::vector<long> cuts;
  };
  const Case cases[] = {
      {"all at once", {}},
      {"inside the event", {-20}},
      {"just before the event's NUL", {-1}},
      {"right after the event's NUL", {0}},
      {"a byte at a time around the NUL", {-2, -1, 0, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeBrowser browser;
    std::mutex events_lock;
    std::vector<json> events;
    {
      chromium::DevToolsPipe pipe(browser.ours_commands, browser.ours_replies, [&](const json& e) {
        std::lock_guard guard(events_lock);
        events.push_back(e);
      });
      std::string error;
      auto call = std::async(std::launch::async, [&] {
        return pipe.Call("Runtime.evaluate", {{"expression", "1"}}, "session-1", kLimit, &error);
      });
      const json command = browser.ReadCommand();
      EXPECT_EQ(command.value("method", ""), "Runtime.evaluate");
      EXPECT_EQ(command.value("sessionId", ""), "session-1");
      EXPECT_EQ(command["params"].value("expression", ""), "1");

      const std::string event =
          Message({{"method", "Runtime.bindingCalled"}, {"params", {{"payload", "x"}}}});
      const std::string bytes =
          event + "not json" + '\0' +
          Message({{"id", command.value("id", -1)}, {"result", {{"answer", 42}}}});
      size_t from = 0;
      for (const long cut : c.cuts) {
        const size_t at = size_t(long(event.size()) + cut);
        browser.Write(bytes.substr(from, at - from));
        from = at;
        std::this_thread::sleep_for(5ms);  // lets the reader see the part alone
      }
      browser.Write(bytes.substr(from));

      const std::optional<json> result = call.get();
      ASSERT_TRUE(result) << error;
      EXPECT_EQ(result->value("answer", 0), 42);
      browser.Go();  // the pipe waits for its reader, which ends with the browser
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["params"].value("payload", ""), "x");
  }
}

TEST(DevToolsPipe, AnErrorReplyAndAGoneBrowserFailTheCall) {
  FakeBrowser browser;
  chromium::DevToolsPipe pipe(browser.ours_commands, browser.ours_replies, [](const json&) {});
  std::string error;
  auto refused = std::async(std::launch::async, [&] {
    return pipe.Call("Target.attachToTarget", json::object(), "", kLimit, &error);
  });
  const json command = browser.ReadCommand();
  browser.Write(Message({{"id", command.value("id", -1)},
                         {"error", {{"code", -32602}, {"message", "No target with given id"}}}}));
  EXPECT_FALSE(refused.get());
  EXPECT_EQ(error, "Target.attachToTarget: No target with given id");

  auto waiting = std::async(std::launch::async, [&] {
    std::string gone_error;
    const bool answered =
        pipe.Call("Runtime.enable", json::object(), "", kLimit, &gone_error).has_value();
    return std::make_pair(answered, gone_error);
  });
  browser.ReadCommand();
  browser.Go();
  const auto [answered, gone_error] = waiting.get();
  EXPECT_FALSE(answered);
  EXPECT_EQ(gone_error, "Runtime.enable: the browser has gone");
  // Later calls fail at once.
  EXPECT_FALSE(pipe.Call("Runtime.enable", json::object(), "", kLimit, &error));
  EXPECT_EQ(error, "the browser has gone");
}

}  // namespace
