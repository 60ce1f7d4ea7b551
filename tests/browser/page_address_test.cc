/*
 * Tests PageAddressToUrl and IsLocalPage. PageAddressToUrl turns a local path into a file URL and
 * takes the query from the file name, not from a folder, while a web address passes through.
 * IsLocalPage accepts only files that exist inside the data folder once paths and links are
 * resolved.
 */
#include "browser/page_address.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "platform/data_folder.h"

TEST(PageAddressTest, LocalPathsBecomeFileUrlsWithTheirQuery) {
  struct Case {
    const char* address;
    const char* url;
  };
  // Spaces and '#' in the query are percent-encoded, so '#' does not start a fragment. A second
  // '?' stays in the query, and doubled slashes are kept.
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

TEST(PageAddressTest, OnlyFilesInTheDataFolderAreLocalPages) {
  namespace fs = std::filesystem;
  std::string pattern = fs::temp_directory_path() / "local-page.XXXXXX";
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const std::string root = pattern;
  const std::string data = root + "/My Data/";
  fs::create_directories(data + "FW_1_00/static");
  fs::create_directories(root + "/My Data2");
  for (const std::string file :
       {"My Data/index_main.html", "My Data/FW_1_00/static/index.html",
        "My Data2/index_main.html", "outside.html"})
    std::ofstream(root + "/" + file) << "x";
  fs::create_symlink(root + "/outside.html", data + "link.html");
  fs::create_directory_symlink(root, data + "up");
  // Points the data folder at the temporary tree. It is set back to empty at the end so later
  // tests do not see it.
  platform::SetDataFolderForTesting(data);
  const QString base = QUrl::fromLocalFile(QString::fromStdString(root))
                           .toString(QUrl::FullyEncoded);
  // fromLocalFile builds the folder's URL form, so the space appears as %20. An encoded '..' still
  // escapes, and a sibling folder whose name only begins alike is outside. A host part, another
  // scheme or an empty URL is not local.
  const std::pair<QString, bool> cases[] = {
      {base + "/My%20Data/index_main.html?custom=Foo", true},
      {base + "/My%20Data/FW_1_00//static//index.html?htmldd=FW_1_00?#x", true},
      {base + "/My%20Data/FW_1_00/../index_main.html", true},
      {base + "/My%20Data/../outside.html", false},
      {base + "/My%20Data/%2E%2E/outside.html", false},
      {base + "/My%20Data/link.html", false},
      {base + "/My%20Data/up/outside.html", false},
      {base + "/My%20Data2/index_main.html", false},
      {base + "/My%20Data/missing.html", false},
      {base + "/My%20Data/", false},
      {"file://host" + base.mid(7) + "/My%20Data/index_main.html", false},
      {"http://127.0.0.1/My%20Data/index_main.html", false},
      {"data:text/html,x", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& [url, local] : cases)
    EXPECT_EQ(IsLocalPage(QUrl(url)), local) << url.toStdString();
  platform::SetDataFolderForTesting({});
  fs::remove_all(root);
}
