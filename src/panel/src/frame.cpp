#include "panel/frame.hpp"

#include <algorithm>

#include "utf8/utf8.hpp"

namespace vantry::oled {

Frame newFrame() {
  return Frame{};
}

void drawText(Frame& img, int x, int y, std::string_view text) {
  font::drawText({img, ssd1306::kWidth, ssd1306::kHeight}, x, y, text, 255);
}

void drawCentered(Frame& img, int y, std::string_view text) {
  // Long texts start at the left edge; a line wider than the panel would
  // already be there, so the count is capped and the product cannot overflow.
  const auto n =
      static_cast<long long>(std::min<std::size_t>(font::glyphCount(text), ssd1306::kWidth));
  const auto x = static_cast<int>(std::max((ssd1306::kWidth - font::kAdvance * n) / 2, 0LL));
  drawText(img, x, y, text);
}

namespace {

// The byte where the character after the first n of s starts; s.size() when
// s has no more than n.
std::size_t charactersEnd(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (; i < s.size() && n > 0; --n) {
    i += utf8::decode(s, i).size;
  }
  return i;
}

}  // namespace

std::string truncate(std::string_view s, std::size_t maxLen) {
  if (charactersEnd(s, maxLen) == s.size()) {
    return std::string(s);
  }
  if (maxLen == 0) {
    return {};
  }
  return std::string(s.substr(0, charactersEnd(s, maxLen - 1))) + ".";
}

std::vector<std::string> wrapText(std::string_view s, std::size_t maxLen) {
  std::vector<std::string> lines;
  if (maxLen == 0) {
    return lines;
  }
  while (!s.empty()) {
    const std::size_t end = charactersEnd(s, maxLen);
    lines.emplace_back(s.substr(0, end));
    s.remove_prefix(end);
  }
  return lines;
}

namespace {

// A screen of one line of text.
Frame lineScreen(std::string_view text) {
  Frame img = newFrame();
  drawCentered(img, 28, text);
  return img;
}

Frame verdictScreen(std::string_view label, std::string_view name, std::string_view event) {
  Frame img = newFrame();
  drawCentered(img, 13, label);
  drawCentered(img, 33, truncate(name, kMaxLen));
  drawCentered(img, 50, truncate(event, kMaxLen));
  return img;
}

Frame errorScreen(std::string_view label, std::string_view msg) {
  Frame img = newFrame();
  drawCentered(img, 13, label);
  // Lines go 14 pixels apart while the baseline stays at or above row 57,
  // which leaves room for two.
  const std::vector<std::string> lines = wrapText(msg, kMaxLen);
  int y = 33;
  for (std::size_t i = 0; i < lines.size() && y <= 57; ++i, y += 14) {
    drawCentered(img, y, lines[i]);
  }
  return img;
}

Frame bufferedScreen(const PanelTexts& words) {
  Frame img = newFrame();
  drawCentered(img, 20, words.buffered);
  drawCentered(img, 40, words.offline);
  return img;
}

}  // namespace

Frame frameOf(const PanelPicture& picture) {
  const PanelTexts& words = picture.texts ? *picture.texts : *PanelTexts::english();
  switch (picture.kind) {
    case PanelPicture::Kind::ready:
      return lineScreen(words.ready);
    case PanelPicture::Kind::loading:
      return lineScreen(words.loading);
    case PanelPicture::Kind::buffered:
      return bufferedScreen(words);
    case PanelPicture::Kind::checkin:
      return verdictScreen(words.checkedIn, picture.name, picture.event);
    case PanelPicture::Kind::checkout:
      return verdictScreen(
          picture.checkout == CheckoutKind::extended ? words.checkoutExtended : words.checkedOut,
          picture.name, picture.event);
    case PanelPicture::Kind::error:
      return errorScreen(words.error, picture.message);
  }
  return newFrame();
}

}  // namespace vantry::oled
