// Where the wine tests find the Windows build's programs, and the command that runs one under
// wine (scripts/wine-run.sh, with the build's own wine prefix). Both are set by the build.
#pragma once

#include <string>

namespace winekit {

inline const std::string kRun = ENDCUE_WINE_RUN;
inline const std::string kBin = ENDCUE_WINDOWS_BIN;
inline const std::string kEndcueExe = kBin + "/endcue.exe";

}  // namespace winekit
