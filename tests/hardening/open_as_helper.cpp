// Opens one file as a stream through the engine and reports the outcome in its exit status: 0 for
// a stream, otherwise the engine's error code. Run by the hardening tests as another user.
#include <cstdio>

#include "audio/playout.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 125;
  }
  if (!BASS_Init(0, 44100, 0, nullptr, nullptr)) return 124;
  if (BASS_StreamCreateFile(0, argv[1], 0, 0, 0) != 0) return 0;
  const int code = BASS_ErrorGetCode();
  return code > 0 && code < 120 ? code : 123;
}
