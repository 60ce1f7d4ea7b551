/*
 * Tests how CommandLine splits an argv into switches and plain arguments.
 */
#include "browser/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(CommandLineTest, ParsesSwitchesAndArguments) {
  const CommandLine line(std::vector<std::string>{
      "app", "--use-views", "-background-color=Red", "page.html",
      "--cache-path=/a=b", "--use-views=again", "--", "--not-a-switch"});
  // One or two dashes start a switch, and the first '=' splits the name from the value. A later
  // duplicate's value wins, and after '--' everything is a plain argument.
  EXPECT_TRUE(line.HasSwitch("use-views"));
  EXPECT_EQ(line.GetSwitchValue("use-views"), "again");
  EXPECT_EQ(line.GetSwitchValue("background-color"), "Red");
  EXPECT_EQ(line.GetSwitchValue("cache-path"), "/a=b");
  EXPECT_FALSE(line.HasSwitch("not-a-switch"));
  EXPECT_EQ(line.GetSwitchValue("absent"), "");
  EXPECT_EQ(line.Arguments(),
            (std::vector<std::string>{"page.html", "--not-a-switch"}));
  // SwitchArguments writes each switch with two dashes and keeps duplicates in their given order.
  EXPECT_EQ(line.SwitchArguments(),
            (std::vector<std::string>{"--use-views", "--background-color=Red",
                                      "--cache-path=/a=b",
                                      "--use-views=again"}));
}
