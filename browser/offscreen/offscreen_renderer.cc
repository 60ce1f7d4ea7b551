/*
 * Holds the page's latest frame in one OpenGL texture and draws it as a quad filling the viewport,
 * turned by the spin angles. A red-to-blue gradient lies under the quad when the page is
 * transparent, spun or not yet uploaded, and the last update rectangle can be outlined on top.
 * Initialize must run first with the context current. Upload then writes the whole image or only
 * its dirty areas and records the view size that Render and Draw compare against. Cleanup deletes
 * the texture and resets the state, so Initialize can run again.
 */
#include "browser/offscreen/offscreen_renderer.h"

#include <GL/gl.h>

#include "browser/offscreen/offscreen_geometry.h"

#ifndef GL_BGRA
#define GL_BGRA 0x80E1
#endif
#ifndef GL_UNSIGNED_INT_8_8_8_8_REV
#define GL_UNSIGNED_INT_8_8_8_8_REV 0x8367
#endif

OffscreenRenderer::OffscreenRenderer(const OffscreenSettings& settings)
    : transparent_(settings.transparent),
      showUpdateRect_(settings.show_update_rect),
      backgroundColor_(settings.background_color) {}

void OffscreenRenderer::Initialize() {
  if (initialized_)
    return;
  glHint(GL_PERSPECTIVE_CORRECTION_HINT, GL_NICEST);
  // The colour is 0xRRGGBB in the low 24 bits and anything above is ignored: 0x336699 gives red
  // 0x33 / 255 = 0.2, green 0.4 and blue 0.6.
  glClearColor(((backgroundColor_ >> 16) & 0xFF) / 255.0f,
               ((backgroundColor_ >> 8) & 0xFF) / 255.0f,
               (backgroundColor_ & 0xFF) / 255.0f, 1.0f);
  // Rows of any width, without padding.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glGenTextures(1, &textureId_);
  glBindTexture(GL_TEXTURE_2D, textureId_);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  // Modulate multiplies each texel by the current colour, which is why Draw sets white before the
  // textured quad.
  glTexEnvf(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
  initialized_ = true;
}

// Zeroing the view size makes the next Upload after Initialize send the whole image, and keeps
// Draw from drawing a texture that no longer exists.
void OffscreenRenderer::Cleanup() {
  if (textureId_ != 0)
    glDeleteTextures(1, &textureId_);
  textureId_ = 0;
  initialized_ = false;
  viewWidth_ = viewHeight_ = 0;
}

void OffscreenRenderer::Upload(const QImage& image,
                               const std::vector<QRect>& dirty) {
  if (!initialized_ || image.isNull() || dirty.empty())
    return;
  const int width = image.width();
  const int height = image.height();
  // Compared with the size of the previous upload before it is overwritten below; after Cleanup
  // that size is 0 by 0, so the first frame goes whole.
  const bool whole = offscreen::UploadsWholeImage(
      QSize(viewWidth_, viewHeight_), image.size(), dirty);
  viewWidth_ = width;
  viewHeight_ = height;
  if (showUpdateRect_)
    updateRect_ = dirty.front();

  // The row length lets the skip offsets address a rectangle inside the full image: an
  // 800-pixel-wide image has 3200 bytes per line, so its row length is 800.
  glBindTexture(GL_TEXTURE_2D, textureId_);
  // Rows are as long as the image's lines, which hold whole pixels.
  glPixelStorei(GL_UNPACK_ROW_LENGTH, image.bytesPerLine() / 4);
  if (whole) {
    glPixelStorei(GL_UNPACK_SKIP_PIXELS, 0);
    glPixelStorei(GL_UNPACK_SKIP_ROWS, 0);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_BGRA,
                 GL_UNSIGNED_INT_8_8_8_8_REV, image.constBits());
    lastUploadTexels_ = static_cast<int64_t>(width) * height;
  } else {
    lastUploadTexels_ = 0;
    for (const QRect& area : dirty) {
      const QRect rect = area.intersected(image.rect());
      if (rect.isEmpty())
        continue;
      // The pointer stays at the image's start and the skips move it to the rectangle's corner:
      // with a row length of 800, a rectangle at (10, 20) starts at texel 20 * 800 + 10 = 16010.
      glPixelStorei(GL_UNPACK_SKIP_PIXELS, rect.x());
      glPixelStorei(GL_UNPACK_SKIP_ROWS, rect.y());
      glTexSubImage2D(GL_TEXTURE_2D, 0, rect.x(), rect.y(), rect.width(),
                      rect.height(), GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV,
                      image.constBits());
      lastUploadTexels_ += static_cast<int64_t>(rect.width()) * rect.height();
    }
  }
  // Unpack state belongs to the context, so it goes back to zero for any other upload made in it.
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glPixelStorei(GL_UNPACK_SKIP_PIXELS, 0);
  glPixelStorei(GL_UNPACK_SKIP_ROWS, 0);
}

void OffscreenRenderer::SetSpin(float spinX, float spinY) {
  spinX_ = spinX;
  spinY_ = spinY;
}

void OffscreenRenderer::IncrementSpin(float spinDX, float spinDY) {
  // Spin angles are in degrees for glRotatef and drop by one for each pixel the pointer moves.
  spinX_ -= spinDX;
  spinY_ -= spinDY;
}

bool OffscreenRenderer::Render(int viewportWidth,
                               int viewportHeight,
                               const std::vector<QRect>& areas) {
  if (!initialized_)
    return false;
  const bool spun = spinX_ != 0 || spinY_ != 0;
  // Software OpenGL pays for every pixel it touches: an unspun page whose
  // pixels map one to one is redrawn only where it changed, area by area
  // (what lies between two changed areas is often most of the page).
  const bool partial = !areas.empty() && !spun && !showUpdateRect_ &&
                       viewWidth_ == viewportWidth &&
                       viewHeight_ == viewportHeight;
  if (!partial) {
    Draw(viewportWidth, viewportHeight);
    return false;
  }
  glEnable(GL_SCISSOR_TEST);
  for (const QRect& area : areas) {
    // The scissor counts from the bottom: in a 600-pixel viewport, an area at y 100 that is 50
    // high becomes y 600 - 100 - 50 = 450.
    glScissor(area.x(), viewportHeight - area.y() - area.height(),
              area.width(), area.height());
    Draw(viewportWidth, viewportHeight);
  }
  glDisable(GL_SCISSOR_TEST);
  return true;
}

void OffscreenRenderer::Draw(int viewportWidth, int viewportHeight) {
  const bool spun = spinX_ != 0 || spinY_ != 0;
  glViewport(0, 0, viewportWidth, viewportHeight);
  // Both matrices start from identity on every draw, so the quad's corners at -1 and 1 fill the
  // viewport and spin does not pile up between draws.
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
  glDisable(GL_DEPTH_TEST);

  // Red at the bottom, blue at the top; seen only through transparent or
  // spun pages (an opaque page covers it and the clear).
  if (transparent_ || spun || viewWidth_ <= 0 || viewHeight_ <= 0) {
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glDisable(GL_TEXTURE_2D);
    glBegin(GL_QUADS);
    glColor4f(1.0f, 0.0f, 0.0f, 1.0f);
    glVertex2f(-1.0f, -1.0f);
    glVertex2f(1.0f, -1.0f);
    glColor4f(0.0f, 0.0f, 1.0f, 1.0f);
    glVertex2f(1.0f, 1.0f);
    glVertex2f(-1.0f, 1.0f);
    glEnd();
  }

  if (spinX_ != 0)
    glRotatef(spinX_, 1.0f, 0.0f, 0.0f);
  if (spinY_ != 0)
    glRotatef(spinY_, 0.0f, 1.0f, 0.0f);

  if (transparent_) {
    glEnable(GL_BLEND);
    // The page's pixels carry premultiplied alpha.
    glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
  }
  if (viewWidth_ > 0 && viewHeight_ > 0) {
    glEnable(GL_TEXTURE_2D);
    glBindTexture(GL_TEXTURE_2D, textureId_);
    glColor4f(1.0f, 1.0f, 1.0f, 1.0f);
    glBegin(GL_QUADS);
    // The texture's first row is the image's top line, so t = 0 goes to the top of the screen.
    glTexCoord2f(0.0f, 1.0f);
    glVertex2f(-1.0f, -1.0f);
    glTexCoord2f(1.0f, 1.0f);
    glVertex2f(1.0f, -1.0f);
    glTexCoord2f(1.0f, 0.0f);
    glVertex2f(1.0f, 1.0f);
    glTexCoord2f(0.0f, 0.0f);
    glVertex2f(-1.0f, 1.0f);
    glEnd();
    glDisable(GL_TEXTURE_2D);
  }
  if (transparent_)
    glDisable(GL_BLEND);

  if (showUpdateRect_ && !updateRect_.isEmpty() && viewWidth_ > 0 &&
      viewHeight_ > 0) {
    // Pixel coordinates of the view, top-left origin, on pixel centres.
    glLoadIdentity();
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    // Bottom and top are swapped so that y grows downward, as it does in the image.
    glOrtho(0, viewWidth_, viewHeight_, 0, -1, 1);
    const float left = updateRect_.left() + 0.5f;
    const float top = updateRect_.top() + 0.5f;
    // QRect's right and bottom are the last pixels inside it, so the loop runs through the centres
    // of the edge pixels.
    const float right = updateRect_.right() + 0.5f;
    const float bottom = updateRect_.bottom() + 0.5f;
    glColor4f(1.0f, 0.0f, 0.0f, 1.0f);
    glBegin(GL_LINE_LOOP);
    glVertex2f(left, top);
    glVertex2f(right, top);
    glVertex2f(right, bottom);
    glVertex2f(left, bottom);
    glEnd();
    glMatrixMode(GL_MODELVIEW);
  }
  glColor4f(1.0f, 1.0f, 1.0f, 1.0f);
}
