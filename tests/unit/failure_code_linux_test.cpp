// Linux's failure codes of refused writes: errno values mapped to the report's table.
#include <errno.h>
#include <gtest/gtest.h>

#include "console/channel.h"
#include "console/channel_linux.h"

namespace {

TEST(FailureCodeTest, ErrnoValuesWithACounterpartMapToItAndOthersPassUnlisted) {
  struct Row {
    int error;
    int32_t code;
    const char* message;
  };
  for (const Row row : {
           Row{ENOENT, 2, "File not found"},
           Row{EMFILE, 4, "Too many open files"},
           Row{ENFILE, 4, "Too many open files"},
           Row{EACCES, 5, "File access denied"},
           Row{EPERM, 5, "File access denied"},
           Row{ENOSPC, 101, "Disk full"},
           Row{EDQUOT, 101, "Disk full"},
           Row{EPIPE, 32, "I/O error 32"},
           Row{EBADF, 9, "I/O error 9"},
           Row{EFBIG, 27, "I/O error 27"},
           Row{ECONNRESET, ECONNRESET, "I/O error 104"},
           // Same numbers as codes of the table, other meanings: never under the table's message.
           Row{EIO, 5, "I/O error 5"},
           Row{ESRCH, 3, "I/O error 3"},
           Row{ENETDOWN, 100, "I/O error 100"},
           Row{ENETUNREACH, 101, "I/O error 101"},
           Row{EISCONN, 106, "I/O error 106"},
       }) {
    const console::FailureCode code = console::FailureCodeFromErrno(row.error);
    EXPECT_EQ(code.code, row.code) << "errno " << row.error;
    EXPECT_EQ(console::FailureMessage(code), row.message) << "errno " << row.error;
  }
}

}  // namespace
