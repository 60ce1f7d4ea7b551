// package_bench download URL FILE CA_FILE
// package_bench install BASE_URL DATA_FOLDER CA_FILE FW_<major>_<minor>
// package_bench install-reporting BASE_URL DATA_FOLDER CA_FILE FW_<m>_<n>
// package_bench list BASE_URL DATA_FOLDER CA_FILE
// Runs one download, or one whole package install, the way the application
// does, without a page to report to (install-reporting: with a progress
// receiver that drops the steps, so each step costs what it costs with a
// page). list: the answer of "Nabto.GetDDList", the connectivity check
// included, printed. Exit status 0 on success.

#include <cstdio>
#include <string>
#include <string_view>

#include "packages/device_driver_updater.h"
#include "packages/http_downloader.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr,
                 "usage: package_bench download URL FILE CA_FILE\n"
                 "       package_bench install BASE_URL DATA_FOLDER "
                 "CA_FILE FW_<major>_<minor>\n");
    return 2;
  }
  const std::string mode = argv[1];
  packages::HttpDownloader::Options options;
  options.extraCaFile = argv[4];
  options.hasInternet = [] { return true; };
  if (mode == "download") {
    return packages::HttpDownloader(options).Download(argv[2], argv[3], nullptr)
               ? 0
               : 1;
  }
  if (mode == "list") {
    options.hasInternet = nullptr;
    packages::DeviceDriverUpdater::Config config;
    config.dataFolder = std::string(argv[3]) + "/";
    config.serverUrl = argv[2];
    config.download = options;
    std::puts(packages::DeviceDriverUpdater(config).GetDDList().c_str());
    return 0;
  }
  if ((mode == "install" || mode == "install-reporting") && argc == 6) {
    packages::DeviceDriverUpdater::Config config;
    config.dataFolder = std::string(argv[3]) + "/";
    config.serverUrl = argv[2];
    config.download = options;
    packages::DeviceDriverUpdater updater(config);
    packages::ProgressCallback progress;
    if (mode == "install-reporting")
      progress = [](int, std::string_view) {};
    return updater.DownloadHTML_DD(argv[5], progress) == "ok" ? 0 : 1;
  }
  return 2;
}
