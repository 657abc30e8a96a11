// The media element's page: a stream is an HTMLAudioElement (new Audio(), preload "auto") whose
// source is a Blob URL of the file; it is ready once its metadata has loaded, and a file it cannot
// play gives its `error` event instead. The cue sets currentTime, as a page that cues does; a play
// sets it again only where the position has moved since (a play after the end, a restart), then
// calls play(); the element's `ended` event is the end. A play() that the element refuses
// (NotAllowedError, NotSupportedError) ends nothing: the stream stops playing.
#include "chromium/page.h"

namespace chromium {

const char kPageScript[] = R"js(
(() => {
  const streams = new Map();
  const tell = (stream, event) => endcueEvent(JSON.stringify({stream, event}));
  window.endcue = {
    start: async () => 'ok',
    open: async (stream, base64) => {
      const blob = await (await fetch('data:audio/wav;base64,' + base64)).blob();
      const url = URL.createObjectURL(blob);
      const audio = new Audio();
      audio.preload = 'auto';
      const loaded = new Promise((resolve) => {
        audio.onloadedmetadata = () => resolve('ok');
        audio.onerror = () => resolve('undecodable');
      });
      audio.src = url;
      if (await loaded !== 'ok') {
        audio.removeAttribute('src');
        URL.revokeObjectURL(url);
        return 'undecodable';
      }
      const s = {audio, url, playing: false};
      audio.onended = () => {
        if (!s.playing) return;
        s.playing = false;
        tell(stream, 'ended');
      };
      streams.set(stream, s);
      return 'ok';
    },
    cue: (stream, seconds) => {
      streams.get(stream).audio.currentTime = seconds;
      return 'ok';
    },
    play: (stream, seconds) => {
      const s = streams.get(stream);
      if (s.audio.currentTime !== seconds) s.audio.currentTime = seconds;
      s.playing = true;
      s.audio.play().catch(() => {
        s.playing = false;
      });
      return 'ok';
    },
    active: (stream) => streams.get(stream).playing,
    free: (stream) => {
      const s = streams.get(stream);
      if (s) {
        s.playing = false;
        s.audio.pause();
        s.audio.removeAttribute('src');
        s.audio.load();
        URL.revokeObjectURL(s.url);
      }
      streams.delete(stream);
      return 'ok';
    },
  };
})();
)js";

}  // namespace chromium
