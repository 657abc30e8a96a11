// The page that plays: one per engine (chromium_webaudio/, chromium_media/), the same calls on
// window.endcue for both, each doing what that engine's users do. The adapter evaluates them:
//   start()                  a promise of "ok" once the page can play
//   open(stream, base64)     a promise of "ok", or "undecodable" for a file it cannot play
//   cue(stream, seconds)     moves the start of the next play
//   play(stream, seconds)    plays from `seconds`; its end calls the binding endcueEvent with
//                            {"stream": stream, "event": "ended"} as JSON
//   active(stream)           whether it plays
//   free(stream)             stops it and lets its data go
#pragma once

namespace chromium {

// The script that defines window.endcue, evaluated once on the adapter's blank page.
extern const char kPageScript[];

}  // namespace chromium
