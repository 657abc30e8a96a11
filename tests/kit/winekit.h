// Where the wine tests find the Windows build's programs, and the command that runs one under
// wine (scripts/wine-run.sh, with the build's own wine prefix). Both are set by the build.
#pragma once

#include <chrono>
#include <string>

namespace winekit {

inline const std::string kRun = ENDCUE_WINE_RUN;
inline const std::string kBin = ENDCUE_WINDOWS_BIN;
inline const std::string kEndcueExe = kBin + "/endcue.exe";

// How long a wine test waits for what must come: generous, since wine starts in up to a few
// seconds, and finite, so that a hang fails the test instead of blocking the suite.
constexpr std::chrono::seconds kLimit{60};

}  // namespace winekit
