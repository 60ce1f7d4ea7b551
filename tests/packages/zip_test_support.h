#ifndef TESTS_PACKAGES_ZIP_TEST_SUPPORT_H_
#define TESTS_PACKAGES_ZIP_TEST_SUPPORT_H_

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "packages/zip_result.h"

namespace packages {

// Lets GoogleTest print results by name.
void PrintTo(ZipResult result, std::ostream* out);

namespace test {

// A fresh folder under the temporary folder, removed with everything in it.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string Join(std::string_view name) const;

 private:
  std::string path_;
};

// Runs a python script with zip_fixture.py's helpers imported and `out`
// set to `archive`; returns `archive`. A failing script fails the test.
std::string MakeArchive(const std::string& archive, std::string_view script);

// Everything below `folder`, sorted: "name/" for a folder, "name=content"
// for a file, "name->target" for a link.
std::vector<std::string> ListTree(const std::string& folder);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, std::string_view content);

}  // namespace test
}  // namespace packages

#endif  // TESTS_PACKAGES_ZIP_TEST_SUPPORT_H_
