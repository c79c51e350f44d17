#include <gtest/gtest.h>

#include <regex>

#include "common/log.h"

namespace tv {
namespace {

TEST(Log, LineLayoutAndLevelNames) {
    log::Capture cap;
    auto logger = log::get("server");
    logger->warn("Delay set to {}ms", 500);
    logger->info("plain");
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(
        R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} - server - WARNING - Delay set to 500ms)")))
        << lines[0];
    EXPECT_NE(lines[1].find(" - server - INFO - plain"), std::string::npos);
}

TEST(Log, SilentModeTurnsEveryLoggerOff) {
    log::Capture cap;
    log::set_silent(true);
    log::get("ring_buffer")->error("hidden");
    log::get("later_logger")->error("hidden too");
    log::set_silent(false);
    log::get("ring_buffer")->info("shown");
    EXPECT_FALSE(cap.contains("hidden"));
    EXPECT_TRUE(cap.contains("shown"));
}

}  // namespace
}  // namespace tv
