#include "device_tools/tray/tray_paint.h"

#include <pango/pangocairo.h>

namespace zv::device {

namespace {

constexpr TrayRect kName{5, 4, 56, 12};
constexpr TrayRect kSerial{68, 6, 50, 9};
constexpr TrayRect kPercent{93, 21, 25, 12};
constexpr TrayRect kBar{5, 23, 85, 10};
constexpr TrayRect kMarquee{8, 21, 113, 12};

struct Rgb {
  double r, g, b;
};
constexpr Rgb rgb(int r, int g, int b) { return {r / 255.0, g / 255.0, b / 255.0}; }
constexpr Rgb kWhite = rgb(255, 255, 255);
constexpr Rgb kBorder = rgb(0, 0, 0);
constexpr Rgb kNameColour = rgb(0, 51, 153);
constexpr Rgb kTextColour = rgb(60, 65, 82);
constexpr Rgb kBarFrame = rgb(188, 188, 188);
constexpr Rgb kBarTrack = rgb(230, 230, 230);
constexpr Rgb kBarFill = rgb(6, 176, 37);

// Where the dialog's fonts are missing, fonts with their widths take their
// place (Liberation's are metric-compatible), so the texts fit the controls
// they were laid out for: "100%" in the percent's 25 pixels, "__________"
// in the serial's 9 pixels' height.
constexpr const char* kSansFamilies = "MS Shell Dlg,Microsoft Sans Serif,Arial,Liberation Sans,Sans";
constexpr const char* kMonoFamilies = "Courier New,Liberation Mono,Monospace";

void setColour(cairo_t* cr, Rgb c) { cairo_set_source_rgb(cr, c.r, c.g, c.b); }

// Heights in points become whole pixels of the screen, rounded as the
// dialogs' fonts always were.
PangoFontDescription* makeFont(const char* family, PangoWeight weight, int points, double dpi) {
  int pixels = static_cast<int>(points * dpi / 72 + 0.5);
  PangoFontDescription* f = pango_font_description_new();
  pango_font_description_set_family(f, family);
  pango_font_description_set_weight(f, weight);
  pango_font_description_set_absolute_size(f, pixels * PANGO_SCALE);
  return f;
}

void drawText(cairo_t* cr, const cairo_font_options_t* options, const std::string& text, TrayRect r,
              const PangoFontDescription* font, Rgb colour, bool rightAligned, bool clip) {
  cairo_save(cr);
  if (clip) {
    cairo_rectangle(cr, r.x, r.y, r.w, r.h);
    cairo_clip(cr);
  }
  PangoLayout* layout = pango_cairo_create_layout(cr);
  // The same glyphs on a window and in an image: the surfaces' own defaults
  // differ.
  pango_cairo_context_set_font_options(pango_layout_get_context(layout), options);
  pango_layout_context_changed(layout);
  pango_layout_set_font_description(layout, font);
  pango_layout_set_text(layout, text.c_str(), -1);
  // One line from the control's top, cut at its edges like a static
  // control's text.
  int width = 0;
  pango_layout_get_pixel_size(layout, &width, nullptr);
  setColour(cr, colour);
  cairo_move_to(cr, rightAligned ? r.x + r.w - width : r.x, r.y);
  pango_cairo_show_layout(cr, layout);
  g_object_unref(layout);
  cairo_restore(cr);
}

void drawBar(cairo_t* cr, int pos) {
  setColour(cr, kBarFrame);
  cairo_rectangle(cr, kBar.x, kBar.y, kBar.w, kBar.h);
  cairo_fill(cr);
  setColour(cr, kBarTrack);
  cairo_rectangle(cr, kBar.x + 1, kBar.y + 1, kBar.w - 2, kBar.h - 2);
  cairo_fill(cr);
  int filled = (kBar.w - 2) * pos / 100;
  if (filled > 0) {
    setColour(cr, kBarFill);
    cairo_rectangle(cr, kBar.x + 1, kBar.y + 1, filled, kBar.h - 2);
    cairo_fill(cr);
  }
}

}  // namespace

TrayRect trayControlRect(TrayControl control) {
  switch (control) {
    case kTrayName: return kName;
    case kTraySerial: return kSerial;
    case kTrayPercent: return kPercent;
    case kTrayBar: return kBar;
    case kTrayMarquee: return kMarquee;
    default: return {-1, -1, kTrayWidth, kTrayHeight};
  }
}

TrayPainter::TrayPainter(double dpi)
    : name_(makeFont(kSansFamilies, PANGO_WEIGHT_SEMIBOLD, 9, dpi)),
      serial_(makeFont(kMonoFamilies, PANGO_WEIGHT_NORMAL, 7, dpi)),
      percent_(makeFont(kSansFamilies, PANGO_WEIGHT_NORMAL, 7, dpi)),
      marquee_(makeFont(kMonoFamilies, PANGO_WEIGHT_HEAVY, 13, dpi)),
      options_(cairo_font_options_create()) {
  cairo_font_options_set_antialias(options_, CAIRO_ANTIALIAS_GRAY);
  cairo_font_options_set_subpixel_order(options_, CAIRO_SUBPIXEL_ORDER_DEFAULT);
  cairo_font_options_set_hint_style(options_, CAIRO_HINT_STYLE_SLIGHT);
  // Whole-pixel advances, as the dialog's fonts had: "SN:0000000" fills the
  // serial's 50 pixels and no more.
  cairo_font_options_set_hint_metrics(options_, CAIRO_HINT_METRICS_ON);
}

TrayPainter::~TrayPainter() {
  pango_font_description_free(name_);
  pango_font_description_free(serial_);
  pango_font_description_free(percent_);
  pango_font_description_free(marquee_);
  cairo_font_options_destroy(options_);
}

void TrayPainter::paint(cairo_t* cr, const TrayView& v, unsigned controls, bool clip) const {
  cairo_save(cr);
  if (controls & kTrayFrame) {
    setColour(cr, kBorder);
    cairo_rectangle(cr, 0, 0, kTrayWidth, kTrayHeight);
    cairo_fill(cr);
    setColour(cr, kWhite);
    cairo_rectangle(cr, 1, 1, kTrayWidth - 2, kTrayHeight - 2);
    cairo_fill(cr);
  }
  cairo_translate(cr, 1, 1);
  if (controls & kTrayName) drawText(cr, options_, v.name, kName, name_, kNameColour, false, clip);
  if (controls & kTraySerial) drawText(cr, options_, v.serial, kSerial, serial_, kTextColour, false, clip);
  if ((controls & kTrayPercent) && v.percentShown) {
    drawText(cr, options_, v.percent, kPercent, percent_, kTextColour, true, clip);
  }
  if ((controls & kTrayBar) && v.barShown) drawBar(cr, v.barPos);
  if ((controls & kTrayMarquee) && v.marqueeShown) {
    drawText(cr, options_, v.marquee, kMarquee, marquee_, kTextColour, false, clip);
  }
  cairo_restore(cr);
}

}  // namespace zv::device
