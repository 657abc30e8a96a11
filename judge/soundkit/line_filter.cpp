/*
 * Turns raw terminal output into lines: Feed gathers bytes up to an LF, then ProgramLine strips
 * control sequences and trailing CRs. Parsing waits for the whole line, so a sequence split
 * between two Feed calls is still removed.
 */
#include "line_filter.h"

namespace soundkit {

namespace {
constexpr char kEsc = '\x1b';
constexpr char kBel = '\x07';
}  // namespace

std::string WithoutControlSequences(std::string_view text) {
  std::string plain;
  plain.reserve(text.size());
  size_t i = 0;
  const auto in = [&](char low, char high) {
    return i < text.size() && text[i] >= low && text[i] <= high;
  };
  while (i < text.size()) {
    const char c = text[i++];
    if (c != kEsc) {
      plain += c;
      continue;
    }
    if (i < text.size() && text[i] == '[') {  // parameters, intermediates, one final byte
      ++i;
      while (in(0x20, 0x3f)) ++i;
      // In "\x1b[?25lStart" the loop takes "?25" and this takes "l"; a byte out of range stays as
      // text.
      if (in(0x40, 0x7e)) ++i;
    } else if (i < text.size() && text[i] == ']') {  // a command string, up to BEL or ESC '\'
      ++i;
      while (i < text.size() && text[i] != kBel &&
             !(text[i] == kEsc && i + 1 < text.size() && text[i + 1] == '\\')) {
        ++i;
      }
      if (i < text.size()) i += text[i] == kBel ? 1 : 2;
    } else {  // intermediates, then one final byte
      while (in(0x20, 0x2f)) ++i;
      if (in(0x30, 0x7e)) ++i;
    }
  }
  return plain;
}

std::optional<std::string> ProgramLine(std::string_view raw) {
  std::string text = WithoutControlSequences(raw);
  // Compared before the CRs go, so a bare "\r" still counts as an empty line the program wrote.
  const bool had_sequences = text.size() != raw.size();
  while (!text.empty() && text.back() == '\r') text.pop_back();
  if (text.empty() && had_sequences) return std::nullopt;
  return text;
}

std::vector<std::string> LineSplitter::Feed(std::string_view bytes) {
  std::vector<std::string> lines;
  partial_.append(bytes);
  size_t from = 0;
  for (size_t nl; (nl = partial_.find('\n', from)) != std::string::npos; from = nl + 1) {
    std::optional<std::string> line =
        ProgramLine(std::string_view(partial_).substr(from, nl - from));
    if (line) lines.push_back(std::move(*line));
  }
  // `from` is just past the last LF, or 0 without one: only the unfinished line stays.
  partial_.erase(0, from);
  return lines;
}

}  // namespace soundkit
