// The console output of one request is bounded, with one line saying how much
// was dropped.
#include "platform/consolelog.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

using namespace zolt;

namespace {

TEST(RequestConsole, OutputPastTheLimitIsDroppedAndCounted) {
  const size_t saved = platform::ConsoleRequestLimit();
  platform::SetConsoleRequestLimit(200);
  platform::ConsoleCapture cap;
  {
    platform::RequestConsole request;
    platform::PrintRaw(std::string(150, 'a') + "\n");
    platform::PrintRaw(std::string(60, 'b') + "\n");  // would pass the limit: dropped
    platform::PrintRaw("c\n");                        // dropped too: the output stays a prefix
    platform::Log(platform::Level::Info, platform::Stamp::Long, "later");
    // Another thread's lines are not this request's.
    std::thread([] { platform::PrintRaw("other thread\n"); }).join();
  }
  platform::PrintRaw("after\n");
  const std::string out = cap.Text();
  EXPECT_NE(out.find(std::string(150, 'a')), std::string::npos);
  EXPECT_EQ(out.find(std::string(60, 'b')), std::string::npos);
  EXPECT_EQ(out.find("c\n"), std::string::npos);
  EXPECT_EQ(out.find("INFO [later]"), std::string::npos);
  EXPECT_NE(out.find("other thread\n"), std::string::npos);
  EXPECT_NE(out.find("after\n"), std::string::npos);
  const std::string dropped = "WARN [Console output of this request reached its limit of 200 bytes (setting "
                              "ZOLT_CONSOLE_REQUEST_BYTES): ";
  const size_t at = out.find(dropped);
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_NE(out.find(" in 3 writes were dropped]", at), std::string::npos) << out;
  EXPECT_LT(at, out.find("after\n"));

  // A request within its limit prints everything and no extra line.
  platform::ConsoleCapture cap2;
  {
    platform::RequestConsole request;
    platform::PrintRaw("small\n");
  }
  EXPECT_EQ(cap2.Text(), "small\n");
  platform::SetConsoleRequestLimit(saved);
}

}  // namespace
