/*
 * Tests the command-line helpers: the edit distance behind misspelt-switch warnings, the warnings
 * in English and Italian, the help and version text, the display check and the remote debugging
 * port parser. MisspeltSwitchWarnings takes a CommandLine built from argv and, optionally, a UI
 * language. It warns only for switches that come close to an entry of ProgramSwitches(), and
 * HelpText must list every entry of that same table. Each test runs its table of cases through one
 * loop.
 */
#include "browser/program_switches.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// Each row is checked in both argument orders, so the distance must be symmetric. The rows cover
// empty strings, one insertion, a swap of two letters counted as two edits, and substitutions
// mixed with an insertion.
TEST(ProgramSwitchesTest, EditDistance) {
  const struct {
    const char* a;
    const char* b;
    size_t distance;
  } cases[] = {
      {"", "", 0},
      {"devtools", "devtools", 0},
      {"devtool", "devtools", 1},
      {"devtoosl", "devtools", 2},
      {"", "abc", 3},
      {"enable-gpu", "disable-gpu", 3},
      {"kitten", "sitting", 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EditDistance(c.a, c.b), c.distance) << c.a << " / " << c.b;
    EXPECT_EQ(EditDistance(c.b, c.a), c.distance) << c.b << " / " << c.a;
  }
}

// A warning needs an unknown switch within two edits of one of ours, measured on the name without
// its value. It is printed with two dashes even when given with one, and everything after a bare
// "--" is a plain argument.
TEST(ProgramSwitchesTest, WarnsAboutNearMissesOfOurSwitchesOnly) {
  const struct {
    std::vector<std::string> argv;
    std::vector<std::string> warnings;
  } cases[] = {
      // Ours, exactly.
      {{"app", "--devtools", "--background-color=red", "--help"}, {}},
      // One and two edits away; the value does not matter.
      {{"app", "--devtool"},
       {"warning: unknown switch --devtool (handed to the browser engine); "
        "did you mean --devtools?"}},
      {{"app", "--backgruond-color=red"},
       {"warning: unknown switch --backgruond-color (handed to the browser "
        "engine); did you mean --background-color?"}},
      {{"app", "-discovery-broadcst=off", "--use-view"},
       {"warning: unknown switch --discovery-broadcst (handed to the browser "
        "engine); did you mean --discovery-broadcast?",
        "warning: unknown switch --use-view (handed to the browser engine); "
        "did you mean --use-views?"}},
      // The engine's own switches and Qt's are left alone.
      {{"app", "--disable-gpu", "--no-sandbox", "--lang=it", "-platform", "xcb",
        "--remote-debugging-address=127.0.0.1", "-h"},
       {}},
      // Plain arguments are not switches.
      {{"app", "devtool", "--", "--devtool"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv[1]);
    EXPECT_EQ(MisspeltSwitchWarnings(CommandLine(c.argv)), c.warnings);
  }
  // With the Italian UI language the same warning is worded in Italian, and the switch names stay
  // as they are.
  EXPECT_EQ(MisspeltSwitchWarnings(CommandLine({"app", "--ui-languag=it"}),
                                   platform::UiLanguage::kItalian),
            std::vector<std::string>{
                "attenzione: opzione sconosciuta --ui-languag (passata al "
                "motore del browser); forse intendevi --ui-language?"});
}

// For each language the help must start with the usage line. Each switch must appear on exactly
// one line that starts with two spaces and --name, and that line must carry the help text for that
// language.
TEST(ProgramSwitchesTest, HelpListsEverySwitchOnALineOfItsOwn) {
  const struct {
    platform::UiLanguage language;
    const char* usage;
    const char* dataFolder;
    const char* noDataFolder;
    const char* orVariable;
    const char* sameAs;
  } kLanguages[] = {
      {platform::UiLanguage::kEnglish, "Usage: Foo [--switch[=value] ...]\n",
       "\nData folder: /home/u/.local/share/Foo/\n", "Data folder: none",
       "(or VARNO_DISCOVERY_BROADCAST=off)\n",
       "as --discovery-broadcast=off\n"},
      {platform::UiLanguage::kItalian, "Uso: Foo [--opzione[=valore] ...]\n",
       "\nCartella dei dati: /home/u/.local/share/Foo/\n",
       "Cartella dei dati: nessuna", "(o VARNO_DISCOVERY_BROADCAST=off)\n",
       "come --discovery-broadcast=off\n"},
  };
  for (const auto& l : kLanguages) {
    const bool italian = l.language == platform::UiLanguage::kItalian;
    const std::string help =
        HelpText("Foo", "/home/u/.local/share/Foo/", l.language);
    // rfind at position 0 can only match at the start, so this is a prefix check.
    EXPECT_EQ(help.rfind(l.usage, 0), 0u) << help;
    std::vector<std::string> lines;
    std::istringstream stream(help);
    for (std::string line; std::getline(stream, line);)
      lines.push_back(line);
    for (const ProgramSwitch& programSwitch : ProgramSwitches()) {
      const std::string_view text =
          italian ? programSwitch.helpIt : programSwitch.help;
      EXPECT_FALSE(text.empty()) << programSwitch.name;
      const std::string flag = "  --" + std::string(programSwitch.name);
      int count = 0;
      for (const std::string& line : lines) {
        // The character after the name must end the line or be = or a space, so a switch whose
        // name is a prefix of another's is not counted twice.
        if (line.rfind(flag, 0) == 0 &&
            (line.size() == flag.size() || line[flag.size()] == '=' ||
             line[flag.size()] == ' ')) {
          ++count;
          EXPECT_NE(line.find(text), std::string::npos) << line;
        }
      }
      EXPECT_EQ(count, 1) << flag;
    }
    // Besides the table, the help must give the value syntax of some switches, the data folder and
    // the environment variables it reads. Each is checked as a substring.
    for (const char* text :
         {"--discovery-broadcast=off", "--remote-debugging-port=N",
          "--ui-language=en|it", l.dataFolder, l.orVariable,
          "\n  VARNO_DISCOVERY_BROADCAST=off", l.sameAs,
          "  VARNO_UPDATE_SERVER_URL", "--device-keys=FILE",
          "  VARNO_DEVICE_KEYS", "  VARNO_UI_LANGUAGE=en|it", "  XDG_DATA_HOME",
          "  LANGUAGE", "  DISPLAY", "  WAYLAND_DISPLAY",
          "  QT_QPA_PLATFORM"}) {
      EXPECT_NE(help.find(text), std::string::npos) << text;
    }
    // An empty data folder path makes the help say there is none, in the words of that language.
    EXPECT_NE(HelpText("Foo", "", l.language).find(l.noDataFolder),
              std::string::npos);
  }
}

TEST(ProgramSwitchesTest, VersionText) {
  // The version text is a fixed program name, a space, the given version unchanged and a newline.
  EXPECT_EQ(VersionText("2.0.3.0"), "VARNOZuvizuv 2.0.3.0\n");
}

// In these rows one non-empty value is enough for a display, and null and empty strings both count
// as absent.
TEST(ProgramSwitchesTest, HasDisplay) {
  const struct {
    const char* display;
    const char* wayland;
    const char* platform;
    bool has;
  } cases[] = {
      {nullptr, nullptr, nullptr, false},
      {"", "", "", false},
      {":0", nullptr, nullptr, true},
      {nullptr, "wayland-0", nullptr, true},
      {nullptr, nullptr, "offscreen", true},
      {"", "", "xcb", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HasDisplay(c.display, c.wayland, c.platform), c.has);
}

// Only a whole decimal number from 1 to 65535 is a port. Zero, values above 65535, empty text,
// trailing letters, a sign and a leading space all give nothing.
TEST(ProgramSwitchesTest, RemoteDebuggingPort) {
  const struct {
    const char* value;
    std::optional<int> port;
  } cases[] = {
      {"9222", 9222},          {"1", 1},
      {"65535", 65535},        {"0", std::nullopt},
      {"65536", std::nullopt}, {"", std::nullopt},
      {"92x", std::nullopt},   {"-5", std::nullopt},
      {" 80", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RemoteDebuggingPort(c.value), c.port) << c.value;
}

}  // namespace
