// A program's lines as it wrote them, whatever a console wrapped them in. Wine's console on a
// pseudo-terminal, for one, hides the cursor before each line, shows it again after, and ends the
// line with an extra CR: "\x1b[?25lStarting playback.\r\r\n\x1b[?25h".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace soundkit {

// `text` without its terminal control sequences: control sequences (ESC '[', parameters and
// intermediates, a final byte: cursor moves, modes, colours), operating-system commands (ESC ']'
// up to BEL or ESC '\': the window title) and the short ones (ESC, intermediates, a final byte).
// A sequence cut off at the end is dropped. Everything else, CRs too, is left as it is.
std::string WithoutControlSequences(std::string_view text);

// One line of output, `raw` being what came before its LF: without control sequences and without
// the CRs that end it. None when it held control sequences and nothing else but CRs: a line that
// the console drew, not one the program wrote. An empty line the program wrote stays one.
std::optional<std::string> ProgramLine(std::string_view raw);

// Cuts a program's output, as it comes in pieces, into ProgramLine's lines.
class LineSplitter {
 public:
  // The lines that `bytes` complete, in order; a line's start without its LF waits for the rest.
  std::vector<std::string> Feed(std::string_view bytes);

 private:
  std::string partial_;
};

}  // namespace soundkit
