// How the popup looks: its size, the controls' rectangles, fonts and colours,
// and the painting of a TrayView with cairo and pango. zelvorntray paints its
// window with it; ztrayrender paints the same into an image, so a screenshot
// can be checked against what this build draws.
#pragma once

#include <cairo.h>
#include <pango/pango.h>

#include "device_tools/tray/tray_model.h"

namespace zv::device {

constexpr int kTrayWidth = 124;
constexpr int kTrayHeight = 40;
constexpr int kTrayMargin = 5;

struct TrayRect {
  int x, y, w, h;
};

// The controls; their rectangles are in client coordinates, and the client
// area starts inside the 1-pixel border.
enum TrayControl : unsigned {
  kTrayName = 1u << 0,
  kTraySerial = 1u << 1,
  kTrayPercent = 1u << 2,
  kTrayBar = 1u << 3,
  kTrayMarquee = 1u << 4,
  kTrayFrame = 1u << 5,  // the white background and the border
  kTrayAll = 0x3F,
};
TrayRect trayControlRect(TrayControl control);

class TrayPainter {
 public:
  // `dpi` turns the fonts' points into pixels.
  explicit TrayPainter(double dpi);
  ~TrayPainter();
  TrayPainter(const TrayPainter&) = delete;
  TrayPainter& operator=(const TrayPainter&) = delete;

  // Paints the popup with its top left corner at the origin of `cr`: the
  // controls in `controls` that `view` shows. Without `clip` the texts are
  // not cut at their rectangles' edges.
  void paint(cairo_t* cr, const TrayView& view, unsigned controls = kTrayAll, bool clip = true) const;

 private:
  PangoFontDescription* name_;
  PangoFontDescription* serial_;
  PangoFontDescription* percent_;
  PangoFontDescription* marquee_;
  cairo_font_options_t* options_;
};

}  // namespace zv::device
