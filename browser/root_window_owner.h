#ifndef BROWSER_ROOT_WINDOW_OWNER_H_
#define BROWSER_ROOT_WINDOW_OWNER_H_

#include <memory>

#include "bridge/window_opener.h"

class QWebEngineNewWindowRequest;
class QWebEngineProfile;
class RootWindowQt;

// What a root window asks of the manager that made it, without knowing it:
// windows make no windows themselves and never reach across to another.
class RootWindowOwner : public bridge::WindowOpener {
 public:
  // The profile (request context) a new page uses.
  virtual std::shared_ptr<QWebEngineProfile> RequestContextFor() = 0;
  // A popup window with its toolbar for the page `request` asks for.
  virtual void OpenPopupWindow(bool offscreen,
                               QWebEngineNewWindowRequest& request) = 0;
  // Called once both the window and its page are gone.
  virtual void RootWindowDestroyed(RootWindowQt* window) = 0;
  // Asks once for every window, then closes them all.
  virtual void CloseAllWindows() = 0;
};

#endif  // BROWSER_ROOT_WINDOW_OWNER_H_
