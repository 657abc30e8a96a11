// Source files on Windows: CreateFileA for reading, then GetFileType to keep files on a disk only
// (a console, a serial port or a named pipe is refused). Other programs may go on reading,
// writing, renaming or deleting the file while it plays, as on POSIX systems; a deleted file
// stays readable until it is closed. Reads give their own offset, so no shared position is moved.
#include <windows.h>

#include <new>

#include "audio/platform/file.h"
#include "audio/playout.h"

namespace playout {

namespace {

// Opening a directory as a file is refused as an access, so is opening a file that may not be
// read; wine refuses a dangling symbolic link that way too. What the name leads to tells them
// apart: opened for no access at all (which a directory allows), it is a directory (not a regular
// file), it is not there (not found), or it is a file that may not be read.
int AccessDeniedCode(const char* path) {
  const HANDLE handle = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
               ? PLAYOUT_ERROR_FILE_NOT_FOUND
               : PLAYOUT_ERROR_FILE_ACCESS;
  }
  BY_HANDLE_FILE_INFORMATION info;
  const bool directory = GetFileInformationByHandle(handle, &info) &&
                         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  CloseHandle(handle);
  return directory ? PLAYOUT_ERROR_NOT_REGULAR : PLAYOUT_ERROR_FILE_ACCESS;
}

int OpenErrorCode(DWORD error, const char* path) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_DIRECTORY:
      return PLAYOUT_ERROR_FILE_NOT_FOUND;
    case ERROR_ACCESS_DENIED:
      return AccessDeniedCode(path);
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return PLAYOUT_ERROR_FILE_ACCESS;
    case ERROR_PIPE_BUSY:
      return PLAYOUT_ERROR_NOT_REGULAR;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return PLAYOUT_ERROR_MEMORY;
    default:
      return PLAYOUT_ERROR_FILE_READ;
  }
}

HANDLE Handle(intptr_t native) {
  return reinterpret_cast<HANDLE>(native);
}

}  // namespace

int SourceFile::Open(const char* path, std::unique_ptr<SourceFile>* out) {
  if (path[0] == '\0') return PLAYOUT_ERROR_FILE_NOT_FOUND;
  const HANDLE handle =
      CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return OpenErrorCode(GetLastError(), path);
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    CloseHandle(handle);
    return PLAYOUT_ERROR_NOT_REGULAR;
  }
  LARGE_INTEGER size;
  if (!GetFileSizeEx(handle, &size)) {
    CloseHandle(handle);
    return PLAYOUT_ERROR_FILE_READ;
  }
  out->reset(new (std::nothrow) SourceFile(reinterpret_cast<intptr_t>(handle), size.QuadPart));
  if (!*out) {
    CloseHandle(handle);
    return PLAYOUT_ERROR_MEMORY;
  }
  return PLAYOUT_OK;
}

SourceFile::~SourceFile() {
  CloseHandle(Handle(native_));
}

int64_t SourceFile::ReadAt(void* data, int64_t count, int64_t offset) {
  if (count <= 0 || offset < 0) return 0;
  // ReadFile's count is a DWORD; a larger request is cut to 1 GiB, and the shorter read that
  // results is one that callers already handle.
  const DWORD want = count > 0x40000000 ? 0x40000000 : static_cast<DWORD>(count);
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset));
  at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  DWORD got = 0;
  if (!ReadFile(Handle(native_), data, want, &got, &at)) {
    return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
  }
  return got;
}

}  // namespace playout
