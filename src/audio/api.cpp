// The C interface: argument checks, the calling thread's error code, and the engine behind it.
#include "audio/engine.h"
#include "audio/error.h"
#include "audio/playout.h"

using playout::Engine;
using playout::Fail;
using playout::SetError;

namespace {

// All bits set marks failure in the calls that return a byte count, since 0 is a valid length or
// position.
constexpr QWORD kNoBytes = ~QWORD{0};

// The engine, or null with the "not initialised" error set.
Engine* Running() {
  // Sets an error only when there is no engine. With one, the entry point records its own result
  // later, so a null must be returned from at once.
  Engine* engine = Engine::Get();
  if (engine == nullptr) SetError(PLAYOUT_ERROR_NOT_INIT);
  return engine;
}

// Sets the error code of a call that returns a truth value, and that value.
BOOL Done(int error) {
  SetError(error);
  return error == PLAYOUT_OK;
}

}  // namespace

extern "C" {

BOOL BASS_Init(int device, DWORD freq, DWORD /*flags*/, void* /*win*/, const void* /*dsguid*/) {
  // Rates from 1 to 384000 pass; anything else is refused before the engine is started.
  if (freq == 0 || freq > 384000) return Fail(PLAYOUT_ERROR_ILLEGAL_PARAM, 0);
  return Done(Engine::Start(device, freq));
}

HSTREAM BASS_StreamCreateFile(BOOL mem, const void* file, QWORD offset, QWORD length,
                              DWORD /*flags*/) {
  Engine* engine = Running();
  if (engine == nullptr) return 0;
  // Only a whole file named by a path is accepted. The test has to come before the cast below,
  // because with `mem` set `file` would not be a path.
  if (mem || offset != 0 || length != 0) return Fail(PLAYOUT_ERROR_NOT_SUPPORTED, 0);
  HSTREAM handle = 0;
  // The code is stored on success too, replacing the one an earlier call left. The handle stays 0
  // unless CreateStream fills it in.
  SetError(engine->CreateStream(static_cast<const char*>(file), &handle));
  return handle;
}

QWORD BASS_ChannelSeconds2Bytes(DWORD handle, double pos) {
  Engine* engine = Running();
  if (engine == nullptr) return kNoBytes;
  QWORD bytes = kNoBytes;
  SetError(engine->SecondsToBytes(handle, pos, &bytes));
  return bytes;
}

BOOL BASS_ChannelSetPosition(DWORD handle, QWORD pos, DWORD mode) {
  Engine* engine = Running();
  if (engine == nullptr) return 0;
  if (mode != 0) return Fail(PLAYOUT_ERROR_NOT_SUPPORTED, 0);
  return Done(engine->SetPosition(handle, pos));
}

QWORD BASS_ChannelGetLength(DWORD handle, DWORD mode) {
  Engine* engine = Running();
  if (engine == nullptr) return kNoBytes;
  if (mode != 0) return Fail(PLAYOUT_ERROR_NOT_SUPPORTED, kNoBytes);
  QWORD length = kNoBytes;
  SetError(engine->GetLength(handle, &length));
  return length;
}

HSYNC BASS_ChannelSetSync(DWORD handle, DWORD type, QWORD /*param*/, SYNCPROC* proc, void* user) {
  Engine* engine = Running();
  if (engine == nullptr) return 0;
  HSYNC sync = 0;
  SetError(engine->SetSync(handle, type, proc, user, &sync));
  return sync;
}

BOOL BASS_ChannelPlay(DWORD handle, BOOL restart) {
  Engine* engine = Running();
  if (engine == nullptr) return 0;
  return Done(engine->Play(handle, restart != 0));
}

DWORD BASS_ChannelIsActive(DWORD handle) {
  Engine* engine = Running();
  // Stopped is also the answer when the call fails, so only the error code tells the two apart.
  if (engine == nullptr) return PLAYOUT_ACTIVE_STOPPED;
  DWORD active = PLAYOUT_ACTIVE_STOPPED;
  SetError(engine->IsActive(handle, &active));
  return active;
}

BOOL BASS_StreamFree(HSTREAM handle) {
  Engine* engine = Running();
  if (engine == nullptr) return 0;
  return Done(engine->FreeStream(handle));
}

}  // extern "C"
