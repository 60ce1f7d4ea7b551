/*
 * Picks the interface language from the locale variables and keeps the choice in one process-wide
 * value. LanguageFromEnvironment reads LANGUAGE as a colon list first, then only the first
 * non-empty one of LC_ALL, LC_MESSAGES and LANG, mapping each name through LanguageOfLocale and
 * ParseUiLanguage.
 */
#include "platform/ui_language.h"

#include <cstdlib>

namespace platform {
namespace {

UiLanguage chosen = UiLanguage::kEnglish;

}  // namespace

std::optional<UiLanguage> ParseUiLanguage(std::string_view value) {
  if (value == "en")
    return UiLanguage::kEnglish;
  if (value == "it")
    return UiLanguage::kItalian;
  return std::nullopt;
}

std::optional<UiLanguage> LanguageOfLocale(std::string_view locale) {
  // The language is what comes before the territory, codeset or modifier.
  const size_t end = locale.find_first_of("_-.@");
  return ParseUiLanguage(locale.substr(0, end));
}

LanguageEnvironment LanguageEnvironmentOfProcess() {
  return {std::getenv("LANGUAGE"), std::getenv("LC_ALL"),
          std::getenv("LC_MESSAGES"), std::getenv("LANG")};
}

UiLanguage LanguageFromEnvironment(const LanguageEnvironment& environment) {
  if (environment.language && environment.language[0]) {
    std::string_view list(environment.language);
    while (!list.empty()) {
      const size_t colon = list.find(':');
      if (const auto language = LanguageOfLocale(list.substr(0, colon)))
        return *language;
      if (colon == std::string_view::npos)
        break;
      list.remove_prefix(colon + 1);
    }
    // A non-empty LANGUAGE without a known entry ends the search here: LC_ALL and the rest are not
    // read.
    return UiLanguage::kEnglish;
  }
  for (const char* value :
       {environment.lcAll, environment.lcMessages, environment.lang}) {
    // Only the first set variable decides, so LC_ALL "de_DE" gives English even when LANG is
    // Italian.
    if (value && value[0])
      return LanguageOfLocale(value).value_or(UiLanguage::kEnglish);
  }
  return UiLanguage::kEnglish;
}

std::string_view LanguageCode(UiLanguage language) {
  return language == UiLanguage::kItalian ? "it" : "en";
}

void SetUiLanguage(UiLanguage language) {
  chosen = language;
}

UiLanguage CurrentUiLanguage() {
  return chosen;
}

}  // namespace platform
