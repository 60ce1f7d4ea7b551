#ifndef BRIDGE_PAGE_FRAME_H_
#define BRIDGE_PAGE_FRAME_H_

#include <string>

namespace bridge {

// A frame of a page, implemented by the browser side and held by
// std::shared_ptr. Both calls are safe from any thread and after the page is
// gone: the frame then swallows script and reports an empty address.
class PageFrame {
 public:
  virtual ~PageFrame() = default;

  // Runs `code` (UTF-8) in the frame, later, on the thread that owns it.
  virtual void ExecuteJavaScript(const std::string& code) = 0;

  // The frame's current address in UTF-8.
  virtual std::string GetUrl() const = 0;
};

}  // namespace bridge

#endif  // BRIDGE_PAGE_FRAME_H_
