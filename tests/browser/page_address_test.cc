#include "browser/page_address.h"

#include <gtest/gtest.h>

TEST(PageAddressTest, LocalPathsBecomeFileUrlsWithTheirQuery) {
  struct Case {
    const char* address;
    const char* url;
  };
  const Case cases[] = {
      {"/home/u/.local/share/Foo/index_main.html?custom=Foo",
       "file:///home/u/.local/share/Foo/index_main.html?custom=Foo"},
      {"/home/u/.local/share/VARNOZuvizuv/index_main.html",
       "file:///home/u/.local/share/VARNOZuvizuv/index_main.html"},
      // A "?" in a folder name is part of the path.
      {"/tmp/a?b/index_main.html", "file:///tmp/a%3Fb/index_main.html"},
      {"/d/FW_1_00//static//index.html?htmldd=FW_1_00?&custom=Foo",
       "file:///d/FW_1_00//static//index.html?htmldd=FW_1_00?&custom=Foo"},
      {"/d/My Folder/index_main.html?custom=A B",
       "file:///d/My%20Folder/index_main.html?custom=A%20B"},
      {"/d/index_main.html?custom=A#B",
       "file:///d/index_main.html?custom=A%23B"},
      {"https://example.test/x?y=1", "https://example.test/x?y=1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PageAddressToUrl(c.address).toString(QUrl::FullyEncoded)
                  .toStdString(),
              c.url)
        << c.address;
  }
}
