/*
 * Ties a private sound server, its recorder, its stall watch and the program under test to one
 * temporary folder. The server is started first: the program is launched with the environment it
 * supplies. The recorder and stall watch are created on demand from the server's kind.
 */
#include "testkit/sound_session.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "testkit/process.h"

namespace testkit {

SoundSession::SoundSession(std::vector<std::string> endcue) : endcue_(std::move(endcue)) {}

bool SoundSession::Start(const std::string& script) {
  return server_.Start(dir_.File("server"), script);
}

// The recorder exists only from this call on, so recorder() must not be used before it.
bool SoundSession::StartRecorder() {
  recorder_ = soundkit::MakeRecorder(server_.kind());
  return recorder_->Start(server_);
}

const soundkit::StallWatch& SoundSession::WatchStalls() {
  if (stalls_ == nullptr) stalls_ = std::make_unique<soundkit::StallWatch>(server_.kind());
  return *stalls_;
}

bool SoundSession::StartEndcue(soundkit::Program* program, const std::vector<std::string>& args,
                               const std::map<std::string, std::string>& extra) {
  std::vector<std::string> argv = endcue_;
  argv.insert(argv.end(), args.begin(), args.end());
  std::map<std::string, std::string> environment = server_.Environment();
  // `extra` is applied last and so overrides the server's value for the same name.
  for (const auto& [name, value] : extra) environment[name] = value;
  return program->Start(argv, dir_.path(), environment, dir_.File("stderr"));
}

void SoundSession::EndEndcue(soundkit::Program* program) {
  // Asked before Terminate, since afterwards an early exit could not be told from the requested
  // end.
  EXPECT_TRUE(program->Running()) << "endcue ended by itself:\n"
                                  << soundkit::Describe(program->Lines());
  const int status = program->Terminate();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "wait status " << status;
  EXPECT_EQ(ReadFile(dir_.File("stderr")), "");
}

std::string SoundSession::ServerLog() const {
  if (server_.log_path().empty()) return "";
  const std::string log = ReadFile(server_.log_path());
  // Keeps the last 3000 bytes: a log of 5000 starts at byte 2000, a shorter one is whole.
  return log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
}

}  // namespace testkit
