// Failure codes of refused writes and the report's message line for each.
#include <errno.h>
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "console/channel.h"
#ifndef _WIN32
#include "console/channel_linux.h"
#endif

namespace {

#ifndef _WIN32  // Windows reports the system's own codes, which are the table's, unmapped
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
#endif

TEST(FailureCodeTest, EachCodeOfTheTableHasItsMessage) {
  struct Row {
    int32_t code;
    const char* message;
  };
  for (const Row row :
       {Row{2, "File not found"}, Row{3, "Invalid filename"}, Row{4, "Too many open files"},
        Row{5, "File access denied"}, Row{100, "Read beyond end of file"}, Row{101, "Disk full"},
        Row{106, "Invalid numeric input"}, Row{105, "I/O error 105"}, Row{32, "I/O error 32"},
        Row{0, "I/O error 0"}, Row{1, "I/O error 1"}, Row{-1, "I/O error -1"},
        Row{INT32_MIN, "I/O error -2147483648"}, Row{INT32_MAX, "I/O error 2147483647"}}) {
    EXPECT_EQ(console::FailureMessage({row.code, true}), row.message) << "code " << row.code;
  }
}

}  // namespace
