#ifndef BROWSER_BROWSER_EVENT_DELEGATE_H_
#define BROWSER_BROWSER_EVENT_DELEGATE_H_

#include <string>
#include <vector>

#include <QRect>

class BrowserPage;

// A page area the page marks with -webkit-app-region.
struct DraggableRegion {
  QRect bounds;
  bool draggable = false;
};

// What a browser's events mean to the window around it. Always called on
// the main thread.
class BrowserEventDelegate {
 public:
  virtual ~BrowserEventDelegate() = default;

  virtual void BrowserCreated(BrowserPage* browser) = 0;
  virtual void BrowserClosing(BrowserPage* browser) = 0;
  virtual void BrowserClosed(BrowserPage* browser) = 0;
  virtual void AddressChanged(const std::string& address) = 0;
  virtual void TitleChanged(const std::string& title) = 0;
  virtual void FullscreenChanged(bool fullscreen) = 0;
  virtual void LoadingStateChanged(bool isLoading,
                                   bool canGoBack,
                                   bool canGoForward) = 0;
  virtual void DraggableRegionsChanged(
      const std::vector<DraggableRegion>& regions) = 0;
  virtual void TakeFocus(bool /*next*/) {}
};

#endif  // BROWSER_BROWSER_EVENT_DELEGATE_H_
