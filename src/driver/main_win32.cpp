// The Windows entry: the arguments come from the whole command line, split by the program's own
// rule in the system's ANSI code page, and the exit status goes out through ExitProcess.
#include <windows.h>

#include <string>
#include <vector>

#include "console/format.h"
#include "driver/driver.h"

namespace {

bool IsLeadByte(unsigned char byte) {
  return IsDBCSLeadByte(byte) != 0;
}

}  // namespace

int main() {
  const std::vector<std::string> args = console::SplitCommandLine(GetCommandLineA(), IsLeadByte);
  std::vector<const char*> argv;
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  if (argv.empty()) argv.push_back("");  // position 0, the program's name, is never used
  ExitProcess(static_cast<UINT>(RunProgram(static_cast<int>(argv.size()), argv.data())));
}
