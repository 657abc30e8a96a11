// Web Audio's page: one AudioContext, kept running from the start, as a game or a player page
// keeps one; a stream is the file decoded into an AudioBuffer (decodeAudioData, at the context's
// rate), and each play a new AudioBufferSourceNode started at once from the cue (start(0,
// offset)), whose `ended` event is the end. A play that replaces one stops the old node first,
// and its `ended` is no end of the stream.
#include "chromium/page.h"

namespace chromium {

const char kPageScript[] = R"js(
(() => {
  const context = new AudioContext();
  const streams = new Map();
  const tell = (stream, event) => endcueEvent(JSON.stringify({stream, event}));
  const stop = (s) => {
    const source = s.source;
    s.source = null;
    if (source) source.stop();
  };
  window.endcue = {
    start: async () => {
      await context.resume();
      return context.state === 'running' ? 'ok' : 'context ' + context.state;
    },
    open: async (stream, base64) => {
      const bytes = await (await fetch('data:application/octet-stream;base64,' + base64))
          .arrayBuffer();
      let buffer;
      try {
        buffer = await context.decodeAudioData(bytes);
      } catch (e) {
        return 'undecodable';
      }
      streams.set(stream, {buffer, source: null});
      return 'ok';
    },
    cue: (stream, seconds) => 'ok',  // a source node starts where its start() says
    play: (stream, seconds) => {
      const s = streams.get(stream);
      stop(s);
      const source = context.createBufferSource();
      source.buffer = s.buffer;
      source.connect(context.destination);
      source.onended = () => {
        source.disconnect();
        if (s.source !== source) return;
        s.source = null;
        tell(stream, 'ended');
      };
      s.source = source;
      source.start(0, seconds);
      return 'ok';
    },
    active: (stream) => streams.get(stream).source !== null,
    free: (stream) => {
      const s = streams.get(stream);
      if (s) stop(s);
      streams.delete(stream);
      return 'ok';
    },
  };
})();
)js";

}  // namespace chromium
