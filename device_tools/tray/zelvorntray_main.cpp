// zelvorntray: the update popup. A hidden container window and the popup,
// a borderless topmost 124 x 40 window at the bottom right of the work area
// that shows the device name, serial, percent and progress bar, or the
// marquee while the device reboots. It is driven only by the window messages
// to "zelvorntrayUpdateWindow" and ends on the quit message, on Cancel
// (Escape or closing the window) or when the countdown runs out. One thread:
// the message endpoint and the timers are polled from the GTK main loop.
#include <gtk/gtk.h>

#include <cstdio>

#include "device_tools/common/debug_trace.h"
#include "device_tools/tray/tray_model.h"
#include "platform/window_message.h"

namespace {

using zv::device::TrayModel;
using zv::device::TrayView;

constexpr int kWidth = 124;
constexpr int kHeight = 40;
constexpr int kMargin = 5;
constexpr guint kPollMs = 10;

struct Rect {
  int x, y, w, h;
};
// Client coordinates; the client area starts inside the 1-pixel border.
constexpr Rect kName{5, 4, 56, 12};
constexpr Rect kSerial{68, 6, 50, 9};
constexpr Rect kPercent{93, 21, 25, 12};
constexpr Rect kBar{5, 23, 85, 10};
constexpr Rect kMarquee{8, 21, 113, 12};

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

struct Fonts {
  PangoFontDescription* name;
  PangoFontDescription* serial;
  PangoFontDescription* percent;
  PangoFontDescription* marquee;
};

// Heights in points become whole pixels of the screen, rounded as the
// dialogs' fonts always were.
PangoFontDescription* makeFont(const char* family, PangoWeight weight, int points) {
  double dpi = gdk_screen_get_resolution(gdk_screen_get_default());
  if (dpi <= 0) dpi = 96;
  int pixels = static_cast<int>(points * dpi / 72 + 0.5);
  PangoFontDescription* f = pango_font_description_new();
  pango_font_description_set_family(f, family);
  pango_font_description_set_weight(f, weight);
  pango_font_description_set_absolute_size(f, pixels * PANGO_SCALE);
  return f;
}

struct App {
  TrayModel* model;
  zv::platform::MessageWindow* endpoint;
  GtkWidget* popup;
  Fonts fonts;
};

void setColour(cairo_t* cr, Rgb c) { cairo_set_source_rgb(cr, c.r, c.g, c.b); }

void drawText(cairo_t* cr, const std::string& text, Rect r, PangoFontDescription* font, Rgb colour,
              bool rightAligned) {
  cairo_save(cr);
  cairo_rectangle(cr, r.x, r.y, r.w, r.h);
  cairo_clip(cr);
  PangoLayout* layout = pango_cairo_create_layout(cr);
  pango_layout_set_font_description(layout, font);
  pango_layout_set_text(layout, text.c_str(), -1);
  // One line, cut at the control's edge like a static control's text.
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

gboolean onDraw(GtkWidget*, cairo_t* cr, gpointer data) {
  App* app = static_cast<App*>(data);
  const TrayView& v = app->model->view();
  setColour(cr, kBorder);
  cairo_paint(cr);
  setColour(cr, kWhite);
  cairo_rectangle(cr, 1, 1, kWidth - 2, kHeight - 2);
  cairo_fill(cr);
  cairo_translate(cr, 1, 1);
  drawText(cr, v.name, kName, app->fonts.name, kNameColour, false);
  drawText(cr, v.serial, kSerial, app->fonts.serial, kTextColour, false);
  if (v.percentShown) drawText(cr, v.percent, kPercent, app->fonts.percent, kTextColour, true);
  if (v.barShown) drawBar(cr, v.barPos);
  if (v.marqueeShown) drawText(cr, v.marquee, kMarquee, app->fonts.marquee, kTextColour, false);
  return TRUE;
}

gboolean onPoll(gpointer data) {
  App* app = static_cast<App*>(data);
  bool changed = false;
  zv::platform::WindowMessage msg;
  while (!app->model->ended() && app->endpoint->receive(msg, 0)) {
    if (app->model->onMessage(msg)) changed = true;
  }
  if (app->model->runTimers()) changed = true;
  if (app->model->ended()) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  if (changed) gtk_widget_queue_draw(app->popup);
  return G_SOURCE_CONTINUE;
}

gboolean onKey(GtkWidget*, GdkEventKey* event, gpointer data) {
  if (event->keyval != GDK_KEY_Escape) return FALSE;
  static_cast<App*>(data)->model->onCancel();
  return TRUE;
}

gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<App*>(data)->model->onCancel();
  return TRUE;
}

void placePopup(GtkWindow* popup) {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  GdkRectangle work{0, 0, kWidth + kMargin, kHeight + kMargin};
  if (monitor != nullptr) gdk_monitor_get_workarea(monitor, &work);
  // The work area's size only, as the popup has always been placed.
  gtk_window_move(popup, work.width - kWidth - kMargin, work.height - kHeight - kMargin);
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "zelvorntray: cannot open the display\n");
    return 1;
  }
  // A popup that runs already takes the messages; a second one would get none.
  if (zv::platform::findWindow(zv::device::kTrayWindowTitle)) {
    std::fprintf(stderr, "zelvorntray: the update window is open already\n");
    return 0;
  }
  zv::platform::MessageWindow endpoint;
  if (long rc = endpoint.create(zv::device::kTrayWindowTitle); rc != 0) {
    std::fprintf(stderr, "zelvorntray: cannot open the update window's message endpoint (error %ld)\n", rc);
    return 1;
  }

  // The container is never shown; it only carries its title.
  GtkWidget* container = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(container), zv::device::kTrayContainerTitle);

  TrayModel model(zv::platform::systemClock());
  App app{&model, &endpoint, gtk_window_new(GTK_WINDOW_TOPLEVEL),
          {makeFont("MS Shell Dlg,Sans", PANGO_WEIGHT_SEMIBOLD, 9),
           makeFont("Courier New,Monospace", PANGO_WEIGHT_NORMAL, 7),
           makeFont("MS Shell Dlg,Sans", PANGO_WEIGHT_NORMAL, 7),
           makeFont("Courier New,Monospace", PANGO_WEIGHT_HEAVY, 13)}};
  GtkWindow* popup = GTK_WINDOW(app.popup);
  gtk_window_set_title(popup, zv::device::kTrayWindowTitle);
  gtk_window_set_decorated(popup, FALSE);
  gtk_window_set_resizable(popup, FALSE);
  gtk_window_set_keep_above(popup, TRUE);
  gtk_window_set_skip_taskbar_hint(popup, TRUE);
  gtk_window_set_skip_pager_hint(popup, TRUE);
  gtk_window_set_transient_for(popup, GTK_WINDOW(container));
  gtk_widget_set_size_request(app.popup, kWidth, kHeight);
  gtk_window_set_default_size(popup, kWidth, kHeight);
  placePopup(popup);

  GtkWidget* area = gtk_drawing_area_new();
  gtk_widget_set_size_request(area, kWidth, kHeight);
  gtk_container_add(GTK_CONTAINER(app.popup), area);
  g_signal_connect(area, "draw", G_CALLBACK(onDraw), &app);
  g_signal_connect(app.popup, "key-press-event", G_CALLBACK(onKey), &app);
  g_signal_connect(app.popup, "delete-event", G_CALLBACK(onDelete), &app);
  gtk_widget_show_all(app.popup);

  g_timeout_add(kPollMs, onPoll, &app);
  gtk_main();

  gtk_widget_destroy(app.popup);
  gtk_widget_destroy(container);
  pango_font_description_free(app.fonts.name);
  pango_font_description_free(app.fonts.serial);
  pango_font_description_free(app.fonts.percent);
  pango_font_description_free(app.fonts.marquee);
  return 0;
}
