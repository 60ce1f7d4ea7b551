/*
 * Tests WithUnderline, which builds the attribute list used to show an input method composition.
 */
#include "browser/offscreen/offscreen_ime_handler.h"

#include <gtest/gtest.h>

#include <QTextCharFormat>

namespace {

TEST(OffscreenImeHandlerTest, PlainCompositionTextIsUnderlined) {
  // Composition text with no attributes gets one TextFormat attribute spanning all of it, 3
  // characters for "kan", with a single underline.
  QInputMethodEvent plain(QStringLiteral("kan"), {});
  const auto attributes = OffscreenImeHandler::WithUnderline(plain);
  ASSERT_EQ(attributes.size(), 1);
  EXPECT_EQ(attributes[0].type, QInputMethodEvent::TextFormat);
  EXPECT_EQ(attributes[0].start, 0);
  EXPECT_EQ(attributes[0].length, 3);
  EXPECT_EQ(attributes[0].value.value<QTextFormat>().toCharFormat()
                .underlineStyle(),
            QTextCharFormat::SingleUnderline);
}

TEST(OffscreenImeHandlerTest, TheInputMethodsOwnFormatsAndCommitsStayAsTheyAre) {
  QTextCharFormat bold;
  bold.setFontWeight(QFont::Bold);
  QInputMethodEvent formatted(
      QStringLiteral("kanji"),
      {{QInputMethodEvent::TextFormat, 0, 3, bold},
       {QInputMethodEvent::Cursor, 3, 1, QVariant()}});
  // When the input method sends its own format, the two given attributes are returned and no
  // underline is added. An event that only commits text gets no attributes.
  EXPECT_EQ(OffscreenImeHandler::WithUnderline(formatted).size(), 2);

  QInputMethodEvent commit;
  commit.setCommitString(QStringLiteral("done"));
  EXPECT_TRUE(OffscreenImeHandler::WithUnderline(commit).isEmpty());
}

}  // namespace
