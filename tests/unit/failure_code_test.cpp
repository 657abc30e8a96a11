// The report's message line for each failure code of a refused write, on every platform
// (failure_code_linux_test.cpp adds Linux's mapping of errno values).
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "console/channel.h"

namespace {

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
