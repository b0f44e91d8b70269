#include <gtest/gtest.h>

#include <string>

#include "protocol_server/engine/server_entry.h"
#include "protocol_server/engine/start_failure.h"

namespace {

// What a shell or a service sees when a server ends during start-up: one
// line on standard error, with the 8-bit status for the negative codes.
TEST(StartFailure, OneLineOnStandardErrorWithTheCodeTheShellSees) {
  const std::string program = program_invocation_short_name;
  const struct {
    int32_t code;
    const char* tail;
  } cases[] = {
      {4, " (exit code 4)\n"},
      {-7, " (exit code -7, 249 in a shell)\n"},
      {-1, " (exit code -1, 255 in a shell)\n"},
      {300, " (exit code 300, 44 in a shell)\n"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(linkserv_lStartFailed(c.code, "reason %s", "text"), c.code);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), program + ": reason text" + c.tail) << c.code;
  }
}

TEST(StartFailure, AServedClientSaysNothingAnEngineThatCannotStartSaysWhy) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(linkserv_lServed(0), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  testing::internal::CaptureStderr();
  EXPECT_EQ(linkserv_lServed(7), 7);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                ": the engine cannot be initialised (PDU_vInit failed) (exit code 7)\n"),
            std::string::npos);
}

}  // namespace
