/*
 * Tests how the UI language is chosen: `LanguageFromEnvironment` reads LANGUAGE, LC_ALL,
 * LC_MESSAGES and LANG in that order, `ParseUiLanguage` accepts only the exact codes "it" and
 * "en", and `LanguageOfLocale` reads the code at the start of a locale name.
 */
#include "platform/ui_language.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

constexpr auto kEn = UiLanguage::kEnglish;
constexpr auto kIt = UiLanguage::kItalian;

// The fields follow gettext's order of precedence, and an empty string counts as unset. For
// example, LC_ALL "de_DE.UTF-8" gives English, not LANG's Italian. A LANGUAGE with no known entry,
// such as "fr:de", also gives English rather than falling through to LANG.
TEST(UiLanguageTest, FollowsGettextsOrderOfVariables) {
  const struct {
    const char* language;
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    UiLanguage expected;
  } kCases[] = {
      {nullptr, nullptr, nullptr, nullptr, kEn},
      {nullptr, nullptr, nullptr, "it_IT.UTF-8", kIt},
      {nullptr, nullptr, nullptr, "C.UTF-8", kEn},
      {nullptr, nullptr, "it_CH", "en_US.UTF-8", kIt},
      {nullptr, "en_GB.UTF-8", "it_IT", "it_IT", kEn},
      // The first of them that is set decides, even for a language we lack.
      {nullptr, "de_DE.UTF-8", nullptr, "it_IT.UTF-8", kEn},
      {nullptr, "", "", "it_IT@euro", kIt},
      // LANGUAGE comes first, entry by entry, and needs no LANG beside it.
      {"it", nullptr, nullptr, nullptr, kIt},
      {"de:it_IT:en", "en_US.UTF-8", nullptr, nullptr, kIt},
      {"fr:de", nullptr, nullptr, "it_IT.UTF-8", kEn},
      {"", nullptr, nullptr, "it_IT.UTF-8", kIt},
      {"::it", nullptr, nullptr, nullptr, kIt},
  };
  for (const auto& c : kCases) {
    // The message prints "-" for each unset variable, so a failing case can be told apart from one
    // that was set to an empty string.
    EXPECT_EQ(
        LanguageFromEnvironment({c.language, c.lcAll, c.lcMessages, c.lang}),
        c.expected)
        << (c.language ? c.language : "-") << " " << (c.lcAll ? c.lcAll : "-")
        << " " << (c.lcMessages ? c.lcMessages : "-") << " "
        << (c.lang ? c.lang : "-");
  }
}

// Anything other than the exact lowercase code is rejected, including "it_IT" and a leading space.
// "it-CH" shows that a hyphen ends the code, while "iten" is not read as "it".
TEST(UiLanguageTest, TheSwitchTakesOnlyItsTwoValues) {
  EXPECT_EQ(ParseUiLanguage("it"), kIt);
  EXPECT_EQ(ParseUiLanguage("en"), kEn);
  for (const char* bad : {"", "IT", "it_IT", "italian", "de", " en"})
    EXPECT_EQ(ParseUiLanguage(bad), std::nullopt) << bad;
  EXPECT_EQ(LanguageOfLocale("it-CH"), kIt);
  EXPECT_EQ(LanguageOfLocale("iten"), std::nullopt);
}

}  // namespace
}  // namespace platform
