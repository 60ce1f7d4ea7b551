#ifndef PLATFORM_UI_LANGUAGE_H_
#define PLATFORM_UI_LANGUAGE_H_

#include <optional>
#include <string_view>

namespace platform {

// The languages the program's own texts and pages come in.
enum class UiLanguage { kEnglish, kItalian };

// "en" or "it", exactly; anything else is nothing.
std::optional<UiLanguage> ParseUiLanguage(std::string_view value);

// The language of a locale name or language tag ("it_IT.UTF-8", "it-CH",
// "en"), when it is one of ours.
std::optional<UiLanguage> LanguageOfLocale(std::string_view locale);

// The variables that name the user's language, as gettext reads them.
struct LanguageEnvironment {
  const char* language = nullptr;  // LANGUAGE: a colon-separated list
  const char* lcAll = nullptr;
  const char* lcMessages = nullptr;
  const char* lang = nullptr;
};
LanguageEnvironment LanguageEnvironmentOfProcess();

// LANGUAGE's first entry that is one of ours; without LANGUAGE, the first
// of LC_ALL, LC_MESSAGES and LANG that is set. English where that names
// another language (or "C"). No system locale needs to exist for it.
UiLanguage LanguageFromEnvironment(const LanguageEnvironment& environment);

// "en" or "it".
std::string_view LanguageCode(UiLanguage language);

// The language chosen at start-up, for everything that speaks to the user
// afterwards. Set once, before other threads start.
void SetUiLanguage(UiLanguage language);
UiLanguage CurrentUiLanguage();

}  // namespace platform

#endif  // PLATFORM_UI_LANGUAGE_H_
