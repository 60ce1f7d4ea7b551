#ifndef BROWSER_COLOR_SCHEME_H_
#define BROWSER_COLOR_SCHEME_H_

#include <optional>
#include <string>
#include <string_view>

class CommandLine;

// The look pages are asked for through prefers-color-scheme.
enum class ColorScheme { kLight, kDark };

// "dark" or "light"; nothing for anything else.
std::optional<ColorScheme> ParseColorScheme(std::string_view text);

// --color-scheme or VARNO_COLOR_SCHEME when given; else the desktop's
// preference as its portal tells it (org.freedesktop.appearance
// color-scheme: 1 prefers dark), asked with a short deadline; else light.
// Called before the application object exists, since the engine's
// switches go to it: a short-lived one of its own carries the question.
ColorScheme ChooseColorScheme(const CommandLine& commandLine);

// The engine switch that makes prefers-color-scheme follow `scheme`;
// nothing for light, the engine's default.
std::optional<std::string> ColorSchemeSwitch(ColorScheme scheme);

#endif  // BROWSER_COLOR_SCHEME_H_
