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
#include "device_tools/tray/tray_paint.h"
#include "platform/window_message.h"

namespace {

using zv::device::TrayModel;
using zv::device::kTrayHeight;
using zv::device::kTrayMargin;
using zv::device::kTrayWidth;

constexpr guint kPollMs = 10;

struct App {
  TrayModel* model;
  zv::platform::MessageWindow* endpoint;
  const zv::device::TrayPainter* painter;
  GtkWidget* popup;
};

gboolean onDraw(GtkWidget*, cairo_t* cr, gpointer data) {
  App* app = static_cast<App*>(data);
  app->painter->paint(cr, app->model->view());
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
  GdkRectangle work{0, 0, kTrayWidth + kTrayMargin, kTrayHeight + kTrayMargin};
  if (monitor != nullptr) gdk_monitor_get_workarea(monitor, &work);
  // The work area's size only, as the popup has always been placed.
  gtk_window_move(popup, work.width - kTrayWidth - kTrayMargin, work.height - kTrayHeight - kTrayMargin);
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
  double dpi = gdk_screen_get_resolution(gdk_screen_get_default());
  const zv::device::TrayPainter painter(dpi > 0 ? dpi : 96);
  App app{&model, &endpoint, &painter, gtk_window_new(GTK_WINDOW_TOPLEVEL)};
  GtkWindow* popup = GTK_WINDOW(app.popup);
  gtk_window_set_title(popup, zv::device::kTrayWindowTitle);
  gtk_window_set_decorated(popup, FALSE);
  gtk_window_set_resizable(popup, FALSE);
  gtk_window_set_keep_above(popup, TRUE);
  gtk_window_set_skip_taskbar_hint(popup, TRUE);
  gtk_window_set_skip_pager_hint(popup, TRUE);
  gtk_window_set_transient_for(popup, GTK_WINDOW(container));
  gtk_widget_set_size_request(app.popup, kTrayWidth, kTrayHeight);
  gtk_window_set_default_size(popup, kTrayWidth, kTrayHeight);
  placePopup(popup);

  GtkWidget* area = gtk_drawing_area_new();
  gtk_widget_set_size_request(area, kTrayWidth, kTrayHeight);
  gtk_container_add(GTK_CONTAINER(app.popup), area);
  g_signal_connect(area, "draw", G_CALLBACK(onDraw), &app);
  g_signal_connect(app.popup, "key-press-event", G_CALLBACK(onKey), &app);
  g_signal_connect(app.popup, "delete-event", G_CALLBACK(onDelete), &app);
  gtk_widget_show_all(app.popup);

  g_timeout_add(kPollMs, onPoll, &app);
  gtk_main();

  gtk_widget_destroy(app.popup);
  gtk_widget_destroy(container);
  return 0;
}
