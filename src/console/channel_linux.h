// What the standard-output channel of Linux adds to channel.h.
#pragma once

#include "console/channel.h"

namespace console {

// The failure code for a refused write on Linux: errno values with a counterpart in the report's
// table map to it (ENOENT 2, EMFILE/ENFILE 4, EACCES/EPERM 5, ENOSPC/EDQUOT 101); others pass
// unchanged and unlisted. On Windows the code is GetLastError's own, always listed.
FailureCode FailureCodeFromErrno(int error);

}  // namespace console
