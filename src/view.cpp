// The terminal screen: a pure function of the model.
#include <string>
#include <string_view>
#include <vector>

#include "styles.hpp"
#include "ui.hpp"
#include "utf8/utf8.hpp"

namespace vantry {

namespace {

// Texts from the server (and failure texts, which may quote its answer) are
// shown, never obeyed: a control character would let an answer move the
// cursor, clear the screen or restyle the kiosk's terminal. Each one other
// than tab and the line breaks becomes U+FFFD.
std::string shown(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const utf8::Decoded d = utf8::decode(text, i);
    const char32_t cp = d.cp;
    const bool control = (cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') || cp == 0x7F ||
                         (cp >= 0x80 && cp <= 0x9F);
    if (control) {
      utf8::append(out, utf8::kReplacement);
    } else {
      out.append(text.substr(i, d.size));  // invalid bytes stay: measured as U+FFFD anyway
    }
    i += d.size;
  }
  return out;
}

std::string footer(int bufferCount) {
  if (bufferCount <= 0) {
    return kioskStyles().footerStyle.render("Press Esc to quit");
  }
  return kioskStyles().footerStyle.render(
      strprintf("Press Esc to quit | %d scan(s) pending sync", bufferCount));
}

std::string content(const Model& m) {
  const KioskStyles& s = kioskStyles();
  const std::string title = s.titleStyle.render("  Check-in Kiosk  ");
  switch (m.state) {
    case stateReady: {
      const std::string prompt = m.input.empty() ? "Scan your tag..." : "Reading: " + m.input;
      return title + "\n\n" + s.promptStyle.render(prompt);
    }
    case stateLoading:
      return title + "\n\n" + s.spinnerStyle.render(m.spinner.frame()) + " Processing scan...";
    case stateResult:
      if (m.buffered) {
        return title + "\n\n" + s.bufferedStyle.render("SCAN BUFFERED (Offline)") + "\n\n" +
               s.promptStyle.render("Will sync automatically when connection returns");
      }
      if (m.resultErr) {
        return title + "\n\n" + s.errorStyle.render("Connection Error") + "\n\n" +
               s.errorStyle.render(shown(m.resultErr->message()));
      }
      return title + "\n\n" + renderResult(m);
  }
  return title;
}

}  // namespace

std::string renderResult(const Model& m) {
  const KioskStyles& s = kioskStyles();
  const CheckinResponse& r = m.result;
  std::string label;
  if (r.Type == "checkin") {
    label = s.checkinStyle.render("CHECKED IN");
  } else if (r.Type == "checkout") {
    label = s.checkoutStyle.render(r.Extended ? "CHECKED OUT (Extended)" : "CHECKED OUT");
  } else if (r.Type == "error") {
    return s.errorStyle.render(shown(r.Message));
  } else {
    return s.errorStyle.render("Unexpected response");
  }
  return label + "\n\n" + s.nameStyle.render(shown(r.Name)) + "\n" +
         s.eventStyle.render(shown(r.EventTitle));
}

std::string Model::View() const {
  return placeCentered(content(*this) + "\n\n" + footer(bufferCount), width, height);
}

// Margins are measured in bytes of the visible text, not in cells: a line
// with multi-byte characters stands slightly left of the centre.
std::string placeCentered(const std::string& content, int width, int height) {
  if (width == 0 || height == 0) {
    return content;
  }
  std::vector<std::string_view> lines;
  std::string_view rest = content;
  for (;;) {
    const std::size_t nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(nl + 1);
  }
  const long long n = static_cast<long long>(lines.size());
  const long long top = (height - n) / 2;
  std::string out;
  out.reserve(content.size() + static_cast<std::size_t>(width) * lines.size());
  out.append(static_cast<std::size_t>(top > 0 ? top : 0), '\n');
  for (std::string_view line : lines) {
    const long long measure = static_cast<long long>(stripAnsi(std::string(line)).size());
    const long long left = (width - measure) / 2;
    out.append(static_cast<std::size_t>(left > 0 ? left : 0), ' ');
    out.append(line);
    out.push_back('\n');
  }
  return out;
}

std::string stripAnsi(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  bool inSequence = false;
  for (std::size_t i = 0; i < s.size();) {
    const utf8::Decoded d = utf8::decode(s, i);
    const char32_t cp = d.cp == utf8::kInvalid ? utf8::kReplacement : d.cp;
    if (cp == 0x1B) {
      inSequence = true;
    } else if (inSequence) {
      if ((cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z')) {
        inSequence = false;
      }
    } else if (d.cp == utf8::kInvalid) {
      utf8::append(out, utf8::kReplacement);
    } else {
      out.append(s, i, d.size);
    }
    i += d.size;
  }
  return out;
}

}  // namespace vantry
