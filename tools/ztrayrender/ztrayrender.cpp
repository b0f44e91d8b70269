// ztrayrender: paints the update popup into images, as this build's
// zelvorntray paints its window, after a sequence of the popup's messages.
// The screenshot test compares the screen with these images.
//   ztrayrender [--only CONTROL,...] [--no-clip] [--margin N] STEP...
// STEP: progress SERIAL PERCENT | reboot SERIAL WAIT_MS | type DEVICE_TYPE |
//       quit SERIAL | wait MS (the timers run) | write FILE.ppm (the popup
//       as it stands)
// CONTROL: name, serial, percent, bar, marquee, frame (default: all).
// --no-clip does not cut the texts at their rectangles; --margin adds N
// white pixels around the popup. Exit 0, or 2 for a bad command line or a
// file that cannot be written.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "device_tools/tray/tray_model.h"
#include "device_tools/tray/tray_paint.h"
#include "platform/clock_source.h"
#include "tools/cli/tool_usage.h"
#include "tools/ztraymsg/tray_args.h"

namespace {

using namespace zv::device;

int usage(bool help = false) {
  return zv::tools::showUsage(
      "usage: ztrayrender [--only CONTROL,...] [--no-clip] [--margin N] STEP...\n"
      "  STEP: progress SERIAL PERCENT | reboot SERIAL WAIT_MS | type DEVICE_TYPE | quit SERIAL |"
      " wait MS | write FILE.ppm\n"
      "  CONTROL: name, serial, percent, bar, marquee, frame (default: all)\n",
      help);
}

bool controlsFrom(const std::string& list, unsigned& out) {
  static const struct {
    const char* name;
    TrayControl control;
  } kNames[] = {{"name", kTrayName},   {"serial", kTraySerial},   {"percent", kTrayPercent},
                {"bar", kTrayBar},     {"marquee", kTrayMarquee}, {"frame", kTrayFrame}};
  out = 0;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    bool known = false;
    for (const auto& n : kNames) {
      if (item == n.name) out |= n.control, known = true;
    }
    if (!known) return false;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return true;
}

bool writePpm(const char* path, cairo_surface_t* surface) {
  cairo_surface_flush(surface);
  int w = cairo_image_surface_get_width(surface), h = cairo_image_surface_get_height(surface);
  int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  FILE* f = std::fopen(path, "wb");
  if (f == nullptr) return false;
  std::fprintf(f, "P6\n%d %d\n255\n", w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint32_t px;
      std::memcpy(&px, data + y * stride + x * 4, 4);
      unsigned char rgb[3] = {static_cast<unsigned char>(px >> 16), static_cast<unsigned char>(px >> 8),
                              static_cast<unsigned char>(px)};
      std::fwrite(rgb, 1, 3, f);
    }
  }
  return std::fclose(f) == 0;
}

struct Render {
  const TrayPainter& painter;
  unsigned controls;
  bool clip;
  int margin;

  bool write(const TrayView& view, const char* path) const {
    cairo_surface_t* s =
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, kTrayWidth + 2 * margin, kTrayHeight + 2 * margin);
    cairo_t* cr = cairo_create(s);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_translate(cr, margin, margin);
    painter.paint(cr, view, controls, clip);
    cairo_destroy(cr);
    bool ok = writePpm(path, s);
    cairo_surface_destroy(s);
    if (!ok) std::fprintf(stderr, "ztrayrender: cannot write %s\n", path);
    return ok;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (zv::tools::askedForHelp(argc, argv)) return usage(true);
  // With a display the fonts are sized for its resolution, as zelvorntray's.
  double dpi = gtk_init_check(&argc, &argv) ? gdk_screen_get_resolution(gdk_screen_get_default()) : 96;
  unsigned controls = kTrayAll;
  bool clip = true;
  int64_t margin = 0;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    std::string opt = argv[i];
    if (zv::tools::isHelpOption(opt.c_str())) return usage(true);
    if (opt == "--no-clip") {
      clip = false;
    } else if (opt == "--only" && i + 1 < argc) {
      if (!controlsFrom(argv[++i], controls)) return usage();
    } else if (opt == "--margin" && i + 1 < argc) {
      if (!zv::tools::trayNumberArg(argv[++i], margin) || margin < 0 || margin > 1000) return usage();
    } else {
      return usage();
    }
  }
  if (i == argc) return usage();

  zv::platform::ManualClock clock(0);
  TrayModel model(clock);
  const TrayPainter painter(dpi > 0 ? dpi : 96);
  const Render render{painter, controls, clip, static_cast<int>(margin)};
  while (i < argc) {
    std::string step = argv[i++];
    if (step == "write") {
      if (i == argc) return usage();
      if (!render.write(model.view(), argv[i++])) return 2;
      continue;
    }
    zv::tools::TrayCommand command{0, 1};
    if (step != "wait" && !zv::tools::trayCommand(step, command)) return usage();
    int64_t a = 0, b = 0;
    if (argc - i < command.args || !zv::tools::trayNumberArg(argv[i], a) ||
        (command.args == 2 && !zv::tools::trayNumberArg(argv[i + 1], b))) {
      return usage();
    }
    i += command.args;
    if (step == "wait") {
      if (a < 0) return usage();
      // In the main loop's 10-ms steps, so the timers run as they do there.
      for (int64_t t = 0; t < a; t += 10) {
        clock.advance(10);
        model.runTimers();
      }
      continue;
    }
    model.onMessage({command.message, a, b});
  }
  return 0;
}
