#include "platform/notifier.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform {
namespace {

class RecordingNotifier : public Notifier {
 public:
  void ShowMessage(std::string_view text, std::string_view caption) override {
    shown.push_back(std::string(caption) + "|" + std::string(text));
  }
  std::vector<std::string> shown;
};

TEST(NotifierTest, LogsThenShows) {
  RecordingNotifier notifier;
  SetNotifier(&notifier);
  testing::internal::CaptureStderr();
  ShowMessageBox("Impossibile scaricare il file", "Errore");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Errore: Impossibile scaricare il file\n");
  SetNotifier(nullptr);
  ShowMessageBox("not shown", "Warning");
  EXPECT_EQ(notifier.shown,
            std::vector<std::string>{"Errore|Impossibile scaricare il file"});
}

}  // namespace
}  // namespace platform
