/*
 * Tests how the data, state, config and documents folders are picked from environment values and
 * from user-dirs text, plus the helpers that build the app's data folder from an executable path.
 * Each lookup takes its inputs as arguments, so the cases pass raw values, with nullptr standing
 * for an unset variable and std::nullopt meaning no usable folder. The XDG variable counts only
 * when it is absolute; otherwise home plus a fixed suffix is used, and only if home is absolute.
 */
#include "platform/data_folder.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace platform {
namespace {

TEST(RoamingFolderTest, FromEnvironment) {
  struct Case {
    const char* xdg;
    const char* home;
    std::optional<std::string> expected;
  };
  // Trailing slashes are trimmed, but "/" stays "/". With both values empty or relative there is
  // no answer.
  const Case cases[] = {
      {"/x/data", "/home/u", "/x/data"},
      {"/x/data/", "/home/u", "/x/data"},
      {nullptr, "/home/u", "/home/u/.local/share"},
      {nullptr, "/home/u/", "/home/u/.local/share"},
      {"", "/home/u", "/home/u/.local/share"},
      {"relative/data", "/home/u", "/home/u/.local/share"},
      {nullptr, nullptr, std::nullopt},
      {"", "", std::nullopt},
      {"relative", "also/relative", std::nullopt},
      {"/", nullptr, "/"},
  };
  for (const Case& c : cases) {
    // A null char pointer cannot be added to a string, so "(unset)" takes its place in the trace.
    SCOPED_TRACE(std::string(c.xdg ? c.xdg : "(unset)") + " / " +
                 (c.home ? c.home : "(unset)"));
    EXPECT_EQ(RoamingFolderFrom(c.xdg, c.home), c.expected);
  }
}

// The rule of the data folder serves the state and config folders too.
TEST(XdgFolderTest, VariableElseUnderHome) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* underHome;
    std::optional<std::string> expected;
  };
  // Several trailing slashes are trimmed together. A relative variable with no home gives nothing,
  // even when the suffix is relative too.
  const Case cases[] = {
      {"/x/state", "/home/u", ".local/state", "/x/state"},
      {"/x/state//", "/home/u", ".local/state", "/x/state"},
      {nullptr, "/home/u", ".local/state", "/home/u/.local/state"},
      {"", "/home/u/", ".local/state", "/home/u/.local/state"},
      {"state", "/home/u", ".local/state", "/home/u/.local/state"},
      {nullptr, "/home/u", ".config", "/home/u/.config"},
      {"./config", nullptr, ".config", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.xdg ? c.xdg : "(unset)") + " / " +
                 (c.home ? c.home : "(unset)") + " / " + c.underHome);
    EXPECT_EQ(XdgFolderFrom(c.xdg, c.home, c.underHome), c.expected);
  }
}

TEST(DataFolderTest, BaseNames) {
  struct Case {
    const char* path;
    const char* base;
  };
  // The base name is the last path part cut at its last dot, so "A.B.exe" gives "A.B". Dots in
  // folder names such as "app.d" are ignored.
  const Case cases[] = {
      {"/usr/bin/Foo", "Foo"},
      {"/opt/app/A.B", "A"},
      {"/opt/app/A.B.exe", "A.B"},
      {"/opt/app.d/NoDot", "NoDot"},
      {"VARNOZuvizuv", "VARNOZuvizuv"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(BaseNameOfPath(c.path), c.base) << c.path;
}

TEST(DataFolderTest, ComposedWithTrailingSeparator) {
  EXPECT_EQ(ComposeDataFolder("/home/u/.local/share", "Foo"),
            "/home/u/.local/share/Foo/");
  // The root gives "/Foo/", not "//Foo/".
  EXPECT_EQ(ComposeDataFolder("/", "Foo"), "/Foo/");
}

TEST(DataFolderTest, ExecutableBaseNameIsThisTest) {
  // This depends on the test binary being built under the name platform_tests.
  EXPECT_EQ(ExecutableBaseName(), "platform_tests");
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

TEST(DocumentsFolderTest, FromUserDirs) {
  struct Case {
    const char* userDirs;
    const char* home;
    std::optional<std::string> expected;
  };
  // Lines in user-dirs text that do not set XDG_DOCUMENTS_DIR are skipped. "$HOME" is replaced by
  // home and a trailing slash is trimmed. A relative value, a missing closing quote or a value
  // equal to home falls back to home plus "/Documents". A null or relative home gives nothing.
  const Case cases[] = {
      {"", "/home/u", "/home/u/Documents"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n", "/home/u",
       "/home/u/Dokumente"},
      {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
       "XDG_DOCUMENTS_DIR=\"/srv/docs/\"",
       "/home/u", "/srv/docs"},
      // Pointing the documents folder at home itself means "none set".
      {"XDG_DOCUMENTS_DIR=\"$HOME/\"\n", "/home/u", "/home/u/Documents"},
      {"XDG_DOCUMENTS_DIR=\"relative\"\n", "/home/u", "/home/u/Documents"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/Docs\n", "/home/u", "/home/u/Documents"},
      {"", nullptr, std::nullopt},
      {"", "relative", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.userDirs);
    EXPECT_EQ(DocumentsFolderFrom(c.userDirs, c.home), c.expected);
  }
}

}  // namespace
}  // namespace platform
