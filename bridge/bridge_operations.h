#ifndef BRIDGE_BRIDGE_OPERATIONS_H_
#define BRIDGE_BRIDGE_OPERATIONS_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bridge/page_frame.h"
#include "bridge/query_callback.h"
#include "bridge/worker.h"

namespace bridge {

// The remote-access and package operations behind the bridge's commands,
// supplied by the modules that own them. A command whose operation is empty
// is declined. The bridge has checked and cut every argument before calling.
// Worker operations run on a thread of their own with copies of their
// arguments and may block; the others run on the GUI thread.
struct BridgeOperations {
  // "Nabto.Fetch", worker: the library's JSON text or "Failed".
  std::function<WorkerAnswer(const std::string& rpcAddress)> invokeRpc;

  // "Nabto.Search", worker: the devices JSON text; nothing when listing
  // failed.
  std::function<std::optional<std::string>()> listLocalDevices;

  // "Nabto.SetIFC", "Nabto.Zuvizuv": 0 or the failing status. When
  // `pageAddress` is given it receives the device page address, or stays
  // empty when none is formed (firmware number 0).
  std::function<int(const std::string& deviceId,
                    int32_t firmwareNumber,
                    std::string* pageAddress)>
      setDeviceInterface;

  // "Nabto.Open": the package page address of a package folder name.
  std::function<std::string(const std::string& folderName)>
      buildPackagePageAddress;

  // "Nabto.Stream", worker: the argument whole (device id, "?", payload).
  std::function<WorkerAnswer(const std::string& argument)> exchangeOverStream;

  // "Nabto.GetDDList", worker: the package list JSON text.
  std::function<WorkerAnswer()> getDDList;

  // "Nabto.UpdateReport", start page only: what the last look at the
  // update server's list and the last update run came to, as JSON.
  std::function<std::string()> updateReport;

  // "Nabto.MessageLog", start page only: where the program's message log
  // is and its last lines, as JSON.
  std::function<std::string()> messageLog;

  // "Nabto.SaveDDList": false when the list text is refused.
  std::function<bool(const std::string& listText)> saveDDList;

  // "Nabto.StartDDUpdt": true when a run has started; it answers `callback`
  // when it ends. False when the list text is refused.
  std::function<bool(std::shared_ptr<PageFrame> frame,
                     std::shared_ptr<QueryCallback> callback,
                     const std::string& listText)>
      startDDUpdt;

  // "Nabto.StopDDUpdt": stops a running update and calls `stopped` once it
  // has ended and answered its own request (at once when none runs). Never
  // waits for the run.
  std::function<void(std::function<void()> stopped)> stopDDUpdt;

  // "Nabto.DownloadHTML_DD", worker: "ok" or "Failed". `folderName` has the
  // form FW_<major>_<minor>; `frame` receives the progress calls.
  std::function<WorkerAnswer(const std::string& folderName,
                             const std::shared_ptr<PageFrame>& frame)>
      downloadHTML_DD;

  // "Nabto.RemoveDDFld", worker: false when the package can't be removed.
  // `folderName` is a plain name, no path.
  std::function<bool(const std::string& folderName)> removeDDFld;

  // "Nabto.DownUnzip", worker: "ok" or "Failed". `folder` is a checked path
  // below the data folder.
  std::function<WorkerAnswer(const std::string& url,
                             const std::string& folder,
                             const std::shared_ptr<PageFrame>& frame)>
      downUnzip;
};

}  // namespace bridge

#endif  // BRIDGE_BRIDGE_OPERATIONS_H_
