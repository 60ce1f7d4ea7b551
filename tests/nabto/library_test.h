#ifndef TESTS_NABTO_LIBRARY_TEST_H_
#define TESTS_NABTO_LIBRARY_TEST_H_

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>

#include "nabto/library_config.h"
#include "nabto/nabto_client_api.h"

namespace nabto_test {

// A test of the library against devices of ours: a home folder of its own
// and one guest session, both gone after the test (or an explicit
// TearDown(), after which a case may start again).
class LibraryTest : public ::testing::Test {
 protected:
  // Starts the library with `config`; `keys`, when given, becomes its key
  // file (mode 0600) before the session opens.
  void StartLibrary(const nabto::LibraryConfig& config,
                    const std::string& keys = "") {
    nabto::SetLibraryConfig(config);
    char home[] = "/tmp/nabto-test-home-XXXXXX";
    ASSERT_TRUE(mkdtemp(home));
    home_ = home;
    ASSERT_EQ(nabtoStartup((home_ + "/nabto").c_str()), NABTO_OK);
    if (!keys.empty()) {
      const std::string path = home_ + "/nabto/device_keys";
      FILE* file = std::fopen(path.c_str(), "w");
      ASSERT_TRUE(file);
      std::fputs(keys.c_str(), file);
      std::fclose(file);
      ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    }
    ASSERT_EQ(nabtoOpenSession(&session_, "guest", ""), NABTO_OK);
  }

  // The library's status and answer for `query` to `device`.
  std::pair<int, std::string> Invoke(const std::string& device,
                                     const std::string& query) {
    char* result = nullptr;
    const std::string address = "nabto://" + device + "/" + query;
    const int status = nabtoRpcInvoke(session_, address.c_str(), &result);
    std::string text = result ? result : "(null)";
    nabtoFree(result);
    return {status, text};
  }

  void TearDown() override {
    if (session_)
      nabtoCloseSession(session_);
    session_ = nullptr;
    nabtoShutdown();
    nabto::SetLibraryConfig(nabto::LibraryConfig());
    if (!home_.empty())
      std::filesystem::remove_all(home_);
    home_.clear();
  }

  std::string home_;
  nabto_handle_t session_ = nullptr;
};

}  // namespace nabto_test

#endif  // TESTS_NABTO_LIBRARY_TEST_H_
