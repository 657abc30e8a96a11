// What the engine asks of the system for its threads. Each platform has a file of its own
// (thread_setup_linux.cpp, thread_setup_win32.cpp).
#pragma once

namespace playout {

// Called once on the thread that starts the engine, before the mixer thread exists: settings that
// threads inherit from the one that creates them (on Linux the timer slack, which also governs
// how late the caller's own sleeps end). Never fails: what the system refuses is left as it was.
void SetUpStartingThread();

// Called once on the mixer thread itself, before its first step: names the thread and gives it
// the timing that audio needs where the system allows it. Never fails: what the system refuses is
// left as it was, silently.
void SetUpMixerThread();

}  // namespace playout
