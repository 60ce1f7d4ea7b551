#ifndef BROWSER_OFFSCREEN_OFFSCREEN_RENDERER_H_
#define BROWSER_OFFSCREEN_OFFSCREEN_RENDERER_H_

#include <QImage>
#include <QRect>
#include <cstdint>
#include <vector>

#include "browser/engine_settings.h"

// Draws an off-screen page with OpenGL: the page's frames live in one
// texture that only changed areas are written to; a background quad shows
// through transparent pages, and the image can be spun about two axes.
// Every call needs the window's OpenGL context current.
class OffscreenRenderer {
 public:
  explicit OffscreenRenderer(const OffscreenSettings& settings);

  void Initialize();
  void Cleanup();

  // Takes a frame: the whole image into a new texture when its size changed
  // or one dirty area covers it, else only the dirty areas.
  void Upload(const QImage& image, const std::vector<QRect>& dirty);
  // Draws background and page into a viewport of device pixels; only
  // inside `areas` (device pixels, top-left origin) when there are some and
  // the rest of the viewport still shows the page as it is. Returns whether
  // the drawing stayed inside `areas`.
  bool Render(int viewportWidth, int viewportHeight,
              const std::vector<QRect>& areas = {});

  void SetSpin(float spinX, float spinY);
  void IncrementSpin(float spinDX, float spinDY);
  float spinX() const { return spinX_; }
  float spinY() const { return spinY_; }

  bool transparent() const { return transparent_; }
  uint32_t backgroundColor() const { return backgroundColor_; }
  int viewWidth() const { return viewWidth_; }
  int viewHeight() const { return viewHeight_; }
  const QRect& updateRect() const { return updateRect_; }
  // Texels uploaded by the last Upload, for benchmarks and tests.
  int64_t lastUploadTexels() const { return lastUploadTexels_; }

 private:
  void Draw(int viewportWidth, int viewportHeight);

  const bool transparent_;
  const bool showUpdateRect_;
  const uint32_t backgroundColor_;
  bool initialized_ = false;
  unsigned int textureId_ = 0;
  int viewWidth_ = 0;
  int viewHeight_ = 0;
  float spinX_ = 0;
  float spinY_ = 0;
  QRect updateRect_;
  int64_t lastUploadTexels_ = 0;
};

#endif  // BROWSER_OFFSCREEN_OFFSCREEN_RENDERER_H_
