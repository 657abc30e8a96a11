// One sound test's rig: a private sound server in a folder of its own, the recorder and the stall
// watch made for the server's kind, endcue (or endcue.exe under wine) started beside them, and
// their logs for failure messages. Used by the Linux and the Windows sound tests.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "program.h"
#include "recorder.h"
#include "sound_server.h"
#include "stall_watch.h"
#include "testkit/testkit.h"

namespace testkit {

class SoundSession {
 public:
  // `endcue`: the command that starts endcue, without its arguments.
  explicit SoundSession(std::vector<std::string> endcue);
  SoundSession(const SoundSession&) = delete;
  SoundSession& operator=(const SoundSession&) = delete;

  // Starts the server through `script` (empty: the sound kit's choice) in the folder's "server".
  // False, with a reason in server().error(), on failure.
  bool Start(const std::string& script = "");
  const soundkit::SoundServer& server() const { return server_; }
  const TempDir& dir() const { return dir_; }

  // Starts recording the server's sink with the recorder for its kind. False, with a reason in
  // recorder().error(), on failure.
  bool StartRecorder();
  soundkit::Recorder& recorder() { return *recorder_; }
  // The stall watch for the server's kind, watching from its first call on.
  const soundkit::StallWatch& WatchStalls();

  // Starts endcue in the session's folder, with the server's environment and `extra`; its
  // standard error goes to the folder's "stderr".
  bool StartEndcue(soundkit::Program* program, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& extra = {});
  // Ends endcue, which must still be running, with SIGTERM (wine, too, goes as by the signal), and
  // checks that it wrote nothing to standard error.
  void EndEndcue(soundkit::Program* program);

  // The end of the server's log, for failure messages.
  std::string ServerLog() const;

 private:
  TempDir dir_;
  std::vector<std::string> endcue_;
  soundkit::SoundServer server_;
  std::unique_ptr<soundkit::Recorder> recorder_;
  std::unique_ptr<soundkit::StallWatch> stalls_;
};

}  // namespace testkit
