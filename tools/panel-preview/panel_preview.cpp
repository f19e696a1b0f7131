// Renders each screen of the status panel to a PNG file, through the same
// frame code and page conversion that feed the real panel.
//
//   panel-preview OUTDIR [SCALE [LANGUAGE LOCALEDIR]]
//
// Each panel pixel becomes a SCALE x SCALE dot (default 4) with a dark gutter,
// so the pictures read like the OLED itself. With a LANGUAGE (de, fr, ...)
// the panel's words come from its catalogue in LOCALEDIR (the build tree's
// locale/), and the files are named LANGUAGE-SCREEN.png.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gettext/catalogue.hpp"
#include "panel/frame.hpp"
#include "png.hpp"
#include "ssd1306/ssd1306.hpp"

namespace {

namespace ssd1306 = vantry::ssd1306;
using vantry::oled::Frame;

constexpr std::uint8_t kLit = 255;
constexpr std::uint8_t kDark = 28;
constexpr std::uint8_t kGutter = 0;

// The picture as the panel shows it: pixels lit by the bits of its memory.
std::vector<std::uint8_t> enlarge(const Frame& frame, int scale) {
  const ssd1306::PageImage pages = ssd1306::toPages(frame);
  const int w = ssd1306::kWidth * scale;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w * ssd1306::kHeight * scale));
  for (int y = 0; y < ssd1306::kHeight; ++y) {
    for (int x = 0; x < ssd1306::kWidth; ++x) {
      const std::uint8_t byte = pages[static_cast<std::size_t>((y / 8) * ssd1306::kWidth + x)];
      const std::uint8_t dot = (byte >> (y % 8)) & 1 ? kLit : kDark;
      for (int dy = 0; dy < scale; ++dy) {
        for (int dx = 0; dx < scale; ++dx) {
          const bool gutter = scale > 2 && (dx == scale - 1 || dy == scale - 1);
          out[static_cast<std::size_t>((y * scale + dy) * w + x * scale + dx)] =
              gutter ? kGutter : dot;
        }
      }
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3 && argc != 5) {
    std::fprintf(stderr, "usage: panel-preview OUTDIR [SCALE [LANGUAGE LOCALEDIR]]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int scale = argc >= 3 ? std::atoi(argv[2]) : 4;
  if (scale < 1 || scale > 16) {
    std::fprintf(stderr, "panel-preview: SCALE must be 1 to 16\n");
    return 2;
  }
  namespace oled = vantry::oled;
  using vantry::PanelPicture;
  using Kind = PanelPicture::Kind;
  std::string prefix;
  auto words = std::make_shared<vantry::PanelTexts>();
  if (argc == 5) {
    // The panel's words only, read as the kiosk reads them.
    const std::vector<std::string*> slots = {&words->ready,      &words->loading, &words->checkedIn,
                                             &words->checkedOut, &words->error,   &words->buffered,
                                             &words->offline};
    std::vector<vantry::gettext::Message> messages;
    for (const std::string* slot : slots) {
      messages.push_back({"panel", *slot});
    }
    auto found = vantry::gettext::lookUp(argv[4], "vantry-checkin", argv[3], messages);
    if (!found) {
      std::fprintf(stderr, "panel-preview: %s\n", found.error().message().c_str());
      return 1;
    }
    for (std::size_t i = 0; i < slots.size(); ++i) {
      *slots[i] = found.value().texts[i].front();
    }
    prefix = std::string(argv[3]) + "-";
  }
  const std::vector<std::pair<const char*, PanelPicture>> screens = {
      {"ready", PanelPicture::screen(Kind::ready)},
      {"loading", PanelPicture::screen(Kind::loading)},
      {"checkin", PanelPicture::verdict(Kind::checkin, "Ada Lovelace", "Spring Meetup 2026")},
      {"checkout", PanelPicture::verdict(Kind::checkout, "Ada Lovelace", "Spring Meetup 2026")},
      {"error", PanelPicture::error("Tag not registered for this event")},
      {"buffered", PanelPicture::screen(Kind::buffered)},
  };
  for (auto [name, picture] : screens) {
    picture.texts = words;
    const std::string path = dir + "/" + prefix + name + ".png";
    const auto w = static_cast<std::uint32_t>(ssd1306::kWidth * scale);
    const auto h = static_cast<std::uint32_t>(ssd1306::kHeight * scale);
    if (vantry::Status s =
            vantry::preview::writeGreyPng(path, w, h, enlarge(oled::frameOf(picture), scale));
        !s) {
      std::fprintf(stderr, "panel-preview: %s\n", s.error().message().c_str());
      return 1;
    }
    std::printf("%s\n", path.c_str());
  }
  return 0;
}
