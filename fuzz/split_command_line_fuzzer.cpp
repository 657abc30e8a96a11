// console::SplitCommandLine against a character-by-character state machine of the splitting rule,
// and properties that hold for any line: no argument keeps a quote, every character that is neither
// a separator nor a quote lands in an argument in order, and quoting the arguments again splits
// back to them.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "console/format.h"
#include "fuzz_input.h"

namespace {

bool IsSeparator(char c) {
  return static_cast<unsigned char>(c) <= 32;
}

std::vector<std::string> Reference(std::string_view line) {
  enum class State { kBetween, kInArgument, kInQuotes } state = State::kBetween;
  std::vector<std::string> args;
  for (size_t i = 0; i < line.size() && line[i] != '\0'; ++i) {
    const char c = line[i];
    switch (state) {
      case State::kBetween:
        if (IsSeparator(c)) break;
        if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
          ++i;  // an empty pair where an argument may begin is dropped
          break;
        }
        args.emplace_back();
        if (c == '"') {
          state = State::kInQuotes;
        } else {
          args.back().push_back(c);
          state = State::kInArgument;
        }
        break;
      case State::kInArgument:
        if (IsSeparator(c)) {
          state = State::kBetween;
        } else if (c == '"') {
          state = State::kInQuotes;
        } else {
          args.back().push_back(c);
        }
        break;
      case State::kInQuotes:
        if (c == '"') {
          state = State::kInArgument;
        } else {
          args.back().push_back(c);
        }
        break;
    }
  }
  return args;
}

// The characters of `text` up to a NUL that are neither separators nor quotes, in order.
std::string Solid(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\0') break;
    if (!IsSeparator(c) && c != '"') out.push_back(c);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> args = console::SplitCommandLine(line);
  if (args != Reference(line)) fuzz::Fail("SplitCommandLine differs from the model");

  std::string joined;
  std::string quoted;
  std::vector<std::string> non_empty;
  for (const std::string& arg : args) {
    if (arg.find('"') != std::string::npos) fuzz::Fail("an argument holds a quote");
    if (arg.find('\0') != std::string::npos) fuzz::Fail("an argument holds a NUL");
    joined += arg;
    if (arg.empty()) continue;  // an empty quoted pair would be dropped, as it should be
    non_empty.push_back(arg);
    quoted += (quoted.empty() ? "\"" : " \"") + arg + "\"";
  }
  if (Solid(joined) != Solid(line)) fuzz::Fail("characters lost, added or reordered");
  if (console::SplitCommandLine(quoted) != non_empty) fuzz::Fail("re-quoted line splits otherwise");
  return 0;
}
