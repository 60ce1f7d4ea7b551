#ifndef BRIDGE_WINDOW_OPENER_H_
#define BRIDGE_WINDOW_OPENER_H_

#include <memory>
#include <string>

#include "bridge/page_frame.h"

namespace bridge {

// Opens and closes root windows for the bridge; implemented by the browser
// side's window manager and called on the GUI thread only.
class WindowOpener {
 public:
  virtual ~WindowOpener() = default;

  // Opens a new root window on `address` (UTF-8), without controls and with
  // the default placement; rendered off-screen when `offscreen` is set.
  virtual void OpenRootWindow(const std::string& address, bool offscreen) = 0;

  // Asks the browser that shows `frame` to close the normal way: unload
  // handlers run and the window may still refuse.
  virtual void CloseBrowser(const std::shared_ptr<PageFrame>& frame) = 0;

  // Brings the start page's window forward, opening it again when it was
  // closed.
  virtual void ShowStartPage() = 0;
};

}  // namespace bridge

#endif  // BRIDGE_WINDOW_OPENER_H_
