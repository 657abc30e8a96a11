/*
 * Picks the recorder: GraphRecorder for PipeWire, and PulseRecorder for any other kind of server.
 */
#include "recorder.h"

#include "pipewire_recorder.h"
#include "pulse_recorder.h"

namespace soundkit {

std::unique_ptr<Recorder> MakeRecorder(ServerKind kind) {
  if (kind == ServerKind::kPipeWire) return std::make_unique<GraphRecorder>();
  return std::make_unique<PulseRecorder>();
}

}  // namespace soundkit
