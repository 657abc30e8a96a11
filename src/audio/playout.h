/* playout: a small audio engine that decodes sound files into streams, plays them on an output
 * device from its own mixer thread, and calls back when a stream's playback has ended.
 *
 * The ten functions below are the whole interface. Every function sets the calling thread's error
 * code (BASS_ErrorGetCode): PLAYOUT_OK after a success, one of the codes below after a failure.
 * All functions may be called from any thread, including from inside a sync callback.
 */
#ifndef PLAYOUT_H
#define PLAYOUT_H

#include <limits.h>
#include <stdint.h>

/* The engine is built with hidden symbols; these functions are what its shared library shows.
 * The library's build defines PLAYOUT_API where its platform marks exports in the code; its export
 * lists are exports_linux.map and exports_win32.def. */
#ifndef PLAYOUT_API
#define PLAYOUT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* 32 bits. Where unsigned long has 32 bits it is the same type as in <windows.h>, so that both
 * headers can be included together. */
#if ULONG_MAX == 0xFFFFFFFFul
typedef unsigned long DWORD;
#else
typedef uint32_t DWORD;
#endif
typedef uint64_t QWORD;
typedef int BOOL;
typedef DWORD HSTREAM; /* a stream; 0 means failure */
typedef DWORD HSYNC;   /* a sync; 0 means failure */

/* Error codes, as returned by BASS_ErrorGetCode. playout_strerror gives a short text for each. */
enum playout_error {
  PLAYOUT_OK = 0,
  PLAYOUT_ERROR_ALREADY_INIT = 1,  /* BASS_Init was already called successfully */
  PLAYOUT_ERROR_NOT_INIT = 2,      /* BASS_Init has not been called successfully */
  PLAYOUT_ERROR_NO_DEVICE = 3,     /* no output device has that number */
  PLAYOUT_ERROR_DEVICE_OPEN = 4,   /* the device exists but cannot be opened */
  PLAYOUT_ERROR_DEVICE_FORMAT = 5, /* the device refuses the rate or sample format */
  PLAYOUT_ERROR_HANDLE = 6,        /* not a live stream handle */
  PLAYOUT_ERROR_FILE_NOT_FOUND = 7,
  PLAYOUT_ERROR_FILE_ACCESS = 8,    /* the file exists but may not be read */
  PLAYOUT_ERROR_NOT_REGULAR = 9,    /* a directory, FIFO, device or socket, not a file */
  PLAYOUT_ERROR_FILE_FORMAT = 10,   /* not an audio file, or one in an unsupported form */
  PLAYOUT_ERROR_FILE_READ = 11,     /* the file could not be read */
  PLAYOUT_ERROR_POSITION = 12,      /* a position beyond the stream's length */
  PLAYOUT_ERROR_ILLEGAL_PARAM = 13, /* an argument out of range (negative or non-finite seconds) */
  PLAYOUT_ERROR_SYNC_TYPE = 14,     /* a sync type that the engine does not offer */
  PLAYOUT_ERROR_NO_HANDLES = 15,    /* all 2^32 - 1 stream handles of this run have been used */
  PLAYOUT_ERROR_MEMORY = 16,        /* out of memory */
  PLAYOUT_ERROR_NOT_SUPPORTED = 17, /* a request the engine does not implement */
  PLAYOUT_ERROR_UNKNOWN = -1
};

/* A short English text for an error code; never NULL. */
PLAYOUT_API const char* playout_strerror(int code);

/* Sync types for BASS_ChannelSetSync. */
#define PLAYOUT_SYNC_END 2 /* playback has reached the end of the stream's data */

/* Values of BASS_ChannelIsActive. */
#define PLAYOUT_ACTIVE_STOPPED 0 /* never played, played to its end, or freed */
#define PLAYOUT_ACTIVE_PLAYING 1 /* playing, including its last samples still in the device */

/* A sync callback. It runs on the engine's mixer thread, never on the caller's, with no engine
 * lock held: it may call any function of this interface, including BASS_StreamFree of its own
 * stream. It must not block for long (other streams' output waits meanwhile) and must not unwind
 * (throw or longjmp) out of itself. */
typedef void SYNCPROC(HSYNC handle, DWORD channel, DWORD data, void* user);

/* Opens an output device and starts the mixer thread; returns once that thread has set itself up
 * (its name, and a real-time priority where the system allows it). Nonzero on success. Only one
 * successful call per process.
 *
 * device: 0 the no-sound device (streams play in real time, nothing is heard); 1 and -1 PipeWire
 * through its own protocol whenever a PipeWire daemon answers and links the engine's stream to a
 * sink; else the sound server (PulseAudio, or PipeWire's Pulse server) through its native protocol
 * whenever one answers; and ALSA's "default" device where none does (the environment variable
 * PLAYOUT_PIPEWIRE=off leaves PipeWire's own protocol out of the choice); 2 ALSA's "default"
 * device, always through ALSA (the way to reach it while a server runs); 3 and up the further ALSA
 * playback devices in the order of `aplay -L`, leaving out "default", "null", "jack" and input-only
 * devices. Another number fails with PLAYOUT_ERROR_NO_DEVICE, a device that cannot be opened (no
 * sound card, no sound server) with PLAYOUT_ERROR_DEVICE_OPEN, one that refuses 16-bit stereo at
 * freq with PLAYOUT_ERROR_DEVICE_FORMAT. On Windows, 1 and -1 are the default render endpoint
 * through WASAPI shared mode, and 2 and up the other active render endpoints, ordered by endpoint
 * ID.
 * freq: the output rate in Hz; streams at other rates are resampled to it.
 * flags: no bit is honoured; all are ignored. win and dsguid are ignored.
 *
 * On PipeWire the engine's stream is fed silence between plays and made inactive after a second
 * of it; a stream's first sample is heard within one cycle of the graph (its quantum, about 5 ms
 * where the graph allows) of BASS_ChannelPlay, and its end sync fires when the graph's timing of
 * its cycles says its last sample has been heard. On the sound server nothing is played while no
 * stream plays (the engine's stream there waits uncorked with nothing queued, and is corked a
 * second after the last end); a stream's first sample is heard within a few milliseconds of
 * BASS_ChannelPlay (the server's sink latency, about 8 ms), and its end sync fires when the
 * server's timing says its last sample has been heard. An ALSA device is fed from a buffer of
 * about 40 ms, refilled every 10 ms, with silence while nothing plays; its end sync fires when the
 * device reports the last sample played. The no-sound device sleeps until the next stream's end.
 *
 * When the device fails during playback (the sound server goes away, a card is unplugged),
 * nothing is reported to the caller: the streams play on silently against the engine's clock, so
 * that their end syncs still fire (those whose last samples were in the lost device's buffer at
 * once), and the device is opened again once a second (device 1 chooses anew between PipeWire,
 * the server and ALSA); when that succeeds, sound resumes where the streams then are. */
PLAYOUT_API BOOL BASS_Init(int device, DWORD freq, DWORD flags, void* win, const void* dsguid);

/* The calling thread's error code of its last call into this interface. */
PLAYOUT_API int BASS_ErrorGetCode(void);

/* Opens a sound file as a stream, positioned at its start and not playing. mem must be 0 (reading
 * from memory is not offered); offset and length must be 0; flags are ignored. The stream's bytes
 * are 16-bit signed interleaved samples at the file's own rate and channel count. Opening never
 * blocks: names that are not regular files fail at once. */
PLAYOUT_API HSTREAM BASS_StreamCreateFile(BOOL mem, const void* file, QWORD offset, QWORD length,
                                          DWORD flags);

/* The byte position of a time in seconds: the frame at seconds * rate, rounded down. Negative or
 * non-finite seconds give (QWORD)-1 and PLAYOUT_ERROR_ILLEGAL_PARAM. */
PLAYOUT_API QWORD BASS_ChannelSeconds2Bytes(DWORD handle, double pos);

/* Moves the play position to a byte position (mode 0), rounded down to a whole frame. A position
 * beyond the length fails with PLAYOUT_ERROR_POSITION and leaves the position unchanged. Other
 * modes fail with PLAYOUT_ERROR_NOT_SUPPORTED. */
PLAYOUT_API BOOL BASS_ChannelSetPosition(DWORD handle, QWORD pos, DWORD mode);

/* The stream's length in bytes (mode 0), or (QWORD)-1 on failure. */
PLAYOUT_API QWORD BASS_ChannelGetLength(DWORD handle, DWORD mode);

/* Registers proc for an event of the stream; type PLAYOUT_SYNC_END (2) is the only type. The
 * callback is called once each time playback reaches the end of the data. param is ignored. */
PLAYOUT_API HSYNC BASS_ChannelSetSync(DWORD handle, DWORD type, QWORD param, SYNCPROC* proc,
                                      void* user);

/* Starts playback from the current position (from the start if restart is nonzero). A stream
 * already playing goes on. A stream at its end ends at once, and its end syncs fire. */
PLAYOUT_API BOOL BASS_ChannelPlay(DWORD handle, BOOL restart);

/* PLAYOUT_ACTIVE_PLAYING or PLAYOUT_ACTIVE_STOPPED (also for an invalid handle, with the error). */
PLAYOUT_API DWORD BASS_ChannelIsActive(DWORD handle);

/* Stops the stream, removes its syncs and frees it. Once this returns no callback of the stream
 * runs or will run; called from inside one of its callbacks, it returns at once and that callback
 * is the last. The handle is never issued again. */
PLAYOUT_API BOOL BASS_StreamFree(HSTREAM handle);

#ifdef __cplusplus
}
#endif

#endif /* PLAYOUT_H */
