/*
 * Helpers for the zip tests: readable printing of ZipResult values, a temporary folder that
 * deletes itself, archives built by running a python fixture script, and whole-tree snapshots for
 * comparing extraction results. ListTree uses ReadFile to render file contents, and MakeArchive
 * uses WriteFile for the script it runs.
 */
#include "tests/packages/zip_test_support.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace packages {

// The hex value is followed by std::dec so that later output on the same stream is not printed in
// hex.
void PrintTo(ZipResult result, std::ostream* out) {
  *out << "0x" << std::hex << static_cast<uint32_t>(result) << std::dec << " ("
       << ZipResultText(result) << ")";
}

namespace test {
namespace fs = std::filesystem;

ScratchFolder::ScratchFolder() {
  std::string pattern = (fs::temp_directory_path() / "zip_test.XXXXXX");
  // mkdtemp replaces the XXXXXX in place, so it needs the writable buffer of a string. On failure
  // the test is marked failed but keeps going.
  if (mkdtemp(pattern.data()) == nullptr)
    ADD_FAILURE() << "mkdtemp failed";
  path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
  std::error_code error;
  // The error_code overload keeps the destructor from throwing when removal fails.
  fs::remove_all(path_, error);
}

std::string ScratchFolder::Join(std::string_view name) const {
  return path_ + "/" + std::string(name);
}

std::string MakeArchive(const std::string& archive, std::string_view script) {
  const std::string scriptPath = archive + ".py";
  WriteFile(scriptPath, "import sys\nsys.path.insert(0, '" VARNO_ZIP_FIXTURE_DIR
                        "')\nfrom zip_fixture import *\nout = sys.argv[1]\n" +
                            std::string(script) + "\n");
  // Both paths are wrapped in single quotes for the shell, so paths containing spaces still work.
  const std::string command = "python3 '" + scriptPath + "' '" + archive + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << script;
  // The script is removed whatever its exit status; the archive it wrote stays.
  fs::remove(scriptPath);
  return archive;
}

std::vector<std::string> ListTree(const std::string& folder) {
  std::vector<std::string> tree;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error);
       it != fs::recursive_directory_iterator(); it.increment(error)) {
    const std::string name =
        fs::path(it->path()).lexically_relative(folder).string();
    // The link test comes first because is_directory follows links; a link to a folder is listed
    // as "name->target", not "name/".
    if (it->is_symlink()) {
      tree.push_back(name + "->" + fs::read_symlink(it->path()).string());
    } else if (it->is_directory()) {
      tree.push_back(name + "/");
    } else {
      tree.push_back(name + "=" + ReadFile(it->path()));
    }
  }
  // Iteration order is unspecified, so sorting makes the list comparable across runs.
  std::sort(tree.begin(), tree.end());
  return tree;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

}  // namespace test
}  // namespace packages
