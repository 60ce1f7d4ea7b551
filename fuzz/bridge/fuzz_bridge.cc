// Feeds arbitrary requests to the bridge and traps when a query is answered
// after a decline or twice, when an operation gets an argument that should
// have been refused, or when anything is written outside the data folder.

#include <stdlib.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "bridge/bridge_query_handler.h"
#include "platform/data_folder.h"
#include "platform/path_guard.h"

namespace {

namespace fs = std::filesystem;

// Counts live Callback objects. Workers may hold callbacks after OnQuery returns, so each input
// waits for this count to reach zero.
std::atomic<int> liveCallbacks{0};

// A trap makes the fuzzer record the input as a crash.
void Check(bool condition) {
  if (!condition)
    __builtin_trap();
}

class Callback : public bridge::QueryCallback {
 public:
  Callback() { ++liveCallbacks; }
  ~Callback() override { --liveCallbacks; }
  void Success(const std::string&) override { Answer(); }
  void Failure(int, const std::string&) override { Answer(); }
  bool answered() const { return answers_.load() > 0; }

 private:
  // fetch_add returns the old count. The first Success or Failure sees 0; a second answer sees 1
  // and traps.
  void Answer() { Check(answers_.fetch_add(1) == 0); }
  std::atomic<int> answers_{0};
};

class Frame : public bridge::PageFrame {
 public:
  explicit Frame(std::string url) : url_(std::move(url)) {}
  void ExecuteJavaScript(const std::string&) override {}
  std::string GetUrl() const override { return url_; }

 private:
  const std::string url_;
};

// Stands in for the window opener and traps on arguments the bridge should never pass on.
class Windows : public bridge::WindowOpener {
 public:
  void OpenRootWindow(const std::string& address, bool) override {
    Check(!address.empty() && address.size() < 40000);
  }
  void CloseBrowser(const std::shared_ptr<bridge::PageFrame>& frame) override {
    Check(frame != nullptr);
  }
  void ShowStartPage() override {}
};

struct Setup {
  std::string root;
  std::string data;
  std::string outside;
};

// True only if the path starts with the data folder and CleanRelativePath leaves the remainder
// unchanged, so a remainder that cleaning would rewrite counts as outside.
bool IsBelowData(const std::string& path, const Setup& setup) {
  return path.starts_with(setup.data) &&
         platform::CleanRelativePath(path.substr(setup.data.size())) ==
             path.substr(setup.data.size());
}

// Stub operations that check their arguments and answer from input lengths, so that both answer
// paths of each query are reached.
bridge::BridgeOperations Operations(const Setup& setup) {
  using bridge::WorkerAnswer;
  bridge::BridgeOperations operations;
  operations.invokeRpc = [](const std::string& address) {
    Check(address.find('\0') == std::string::npos);
    // An odd-length address answers "{}"; an even one gets a default-built WorkerAnswer.
    return address.size() % 2 ? WorkerAnswer("{}") : WorkerAnswer();
  };
  operations.listLocalDevices = [] {
    return std::optional<std::string>(R"({ "devices" : []})");
  };
  operations.setDeviceInterface = [](const std::string& id, int32_t number,
                                     std::string* address) {
    Check(!id.empty() && id.size() < 100 && id.find('\0') == std::string::npos);
    if (address && number != 0)
      *address = "file:///device?" + id;
    // A negative number returns 18 and any other returns 0. The address is written only when a
    // pointer is given and the number is nonzero.
    return number < 0 ? 18 : 0;
  };
  operations.buildPackagePageAddress = [](const std::string& name) {
    Check(platform::IsPlainName(name));
    return "file:///package?" + name;
  };
  operations.exchangeOverStream = [](const std::string&) {
    return WorkerAnswer("");
  };
  operations.getDDList = [] { return WorkerAnswer("[]"); };
  operations.saveDDList = [](const std::string& text) {
    return text.size() % 2 == 0;
  };
  operations.startDDUpdt = [](std::shared_ptr<bridge::PageFrame> frame,
                              std::shared_ptr<bridge::QueryCallback>,
                              const std::string& text) {
    Check(frame != nullptr);
    return text.size() % 2 == 0;
  };
  // Calls the completion at once, on the caller's thread.
  operations.stopDDUpdt = [](std::function<void()> stopped) { stopped(); };
  operations.downloadHTML_DD =
      [](const std::string& name,
         const std::shared_ptr<bridge::PageFrame>& frame) {
        Check(frame && name.starts_with("FW_") && name.size() < 100);
        return WorkerAnswer("ok");
      };
  operations.removeDDFld = [](const std::string& name) {
    Check(platform::IsPlainName(name));
    return true;
  };
  // setup is captured by copy so the lambda can check the folder. It always answers "Failed", so
  // nothing is ever unpacked.
  operations.downUnzip = [setup](const std::string& url,
                                 const std::string& folder,
                                 const std::shared_ptr<bridge::PageFrame>&) {
    Check(!url.empty() && url.size() < 260 && folder.size() < 260);
    Check(IsBelowData(folder, setup));
    return WorkerAnswer("Failed");
  };
  return operations;
}

const Setup& TheSetup() {
  // Never destroyed, so the exit handler below can still read it.
  static const Setup& setup = *[] {
    // mkdtemp replaces the XXXXXX in place, which is why the string's own buffer is passed.
    std::string pattern = fs::temp_directory_path() / "fuzz_bridge.XXXXXX";
    Check(mkdtemp(pattern.data()) != nullptr);
    auto* made = new Setup{pattern, pattern + "/data/", pattern + "/outside"};
    fs::create_directories(made->data + "a");
    fs::create_directories(made->outside);
    // data/out resolves to the outside folder, so anything written through it lands there and the
    // emptiness check catches it.
    fs::create_directory_symlink("../outside", made->data + "out");
    // data/a/l points at a file under outside that does not exist yet, so a write that follows the
    // link creates it there.
    fs::create_symlink("../../outside/f", made->data + "a/l");
    platform::SetDataFolderForTesting(made->data);
    // The lambda has no captures, so it converts to the plain function pointer atexit takes, and
    // it reaches the setup through TheSetup.
    atexit([] { fs::remove_all(TheSetup().root); });
    return made;
  }();
  return setup;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const Setup& setup = TheSetup();
  // Built on the first input and reused, so the handler's state carries from one input to the
  // next.
  static Windows windows;
  static bridge::BridgeQueryHandler handler(windows, Operations(setup));

  const std::string request(reinterpret_cast<const char*>(bytes), size);
  // Odd sizes come from a frame under FW_1_00/static and even sizes from the main page, so both
  // frame addresses are tried.
  const auto frame = std::make_shared<Frame>(
      size % 2 ? "file:///data/FW_1_00/static/index.html"
               : "file:///data/index_main.html");
  auto callback = std::make_shared<Callback>();
  const bool taken = handler.OnQuery(frame, 1, request, false, callback);
  // A query the handler did not take must not have been answered.
  Check(taken || !callback->answered());
  // Drops this reference. Any left are held by workers, and the wait below lasts until they
  // release them.
  callback.reset();
  // Workers end on their own; wait so that none outlives its input.
  while (liveCallbacks.load() != 0)
    std::this_thread::yield();
  // Every write must stay below the data folder, so the outside folder must still be empty.
  Check(fs::is_empty(setup.outside));
  return 0;
}
