// The SSD1306 and SH1106 controllers' side of the bus, for tests and
// benchmarks.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "i2c/i2c.hpp"
#include "ssd1306/ssd1306.hpp"

namespace vantry::testing {

// The controller's display memory as its documentation describes it: the
// memory addressing mode, the column and page windows of horizontal and
// vertical addressing, and the page and column start of page addressing,
// which only that mode obeys. Data bytes land where the pointer is.
class PanelModel final : public i2c::Bus {
 public:
  Status write(std::uint16_t, std::span<const std::uint8_t> bytes) override {
    if (transfers++ == failAt || bytes.empty()) {
      return Error("no acknowledge");
    }
    wireBytes += static_cast<long>(bytes.size()) + 1;  // and the address byte
    if (bytes[0] == ssd1306::kControlData) {
      for (std::uint8_t b : bytes.subspan(1)) {
        ram[static_cast<std::size_t>(page_ * ssd1306::kWidth + col_)] = b;
        advance();
      }
      return {};
    }
    std::size_t i = 1;
    const auto arg = [&] { return i < bytes.size() ? bytes[i++] : std::uint8_t{0}; };
    while (i < bytes.size()) {
      const std::uint8_t c = bytes[i++];
      if (c == 0x20) {
        mode_ = arg() & 0x03;
      } else if (c == 0x21) {
        colStart_ = arg() & 0x7F;
        colEnd_ = arg() & 0x7F;
        col_ = colStart_;
      } else if (c == 0x22) {
        pageStart_ = arg() & 0x07;
        pageEnd_ = arg() & 0x07;
        page_ = pageStart_;
      } else if (c >= 0xB0 && c <= 0xB7) {
        if (mode_ == kPageMode) {
          page_ = c - 0xB0;
        }
      } else if (c <= 0x0F) {
        if (mode_ == kPageMode) {
          col_ = (col_ & 0xF0) | c;
        }
      } else if (c >= 0x10 && c <= 0x17) {
        if (mode_ == kPageMode) {
          col_ = (col_ & 0x0F) | ((c - 0x10) << 4);
        }
      } else if (c == 0xD3 || c == 0xDA || c == 0x81 || c == 0xD5 || c == 0x8D || c == 0xD9 ||
                 c == 0xDB || c == 0xA8) {
        arg();  // settings of the picture, not of where bytes go
      }
    }
    return {};
  }
  Status close() override { return {}; }

  ssd1306::PageImage ram{};
  int transfers = 0;
  long wireBytes = 0;  // of the transfers taken
  int failAt = -1;     // the transfer, counted from 0, that is not acknowledged

 private:
  static constexpr int kPageMode = 2;

  void advance() {
    if (mode_ == kPageMode) {
      col_ = col_ == ssd1306::kWidth - 1 ? 0 : col_ + 1;
      return;
    }
    if (mode_ == 0) {  // horizontal
      if (col_ < colEnd_) {
        ++col_;
        return;
      }
      col_ = colStart_;
      page_ = page_ < pageEnd_ ? page_ + 1 : pageStart_;
      return;
    }
    if (page_ < pageEnd_) {  // vertical
      ++page_;
      return;
    }
    page_ = pageStart_;
    col_ = col_ < colEnd_ ? col_ + 1 : colStart_;
  }

  int mode_ = kPageMode;  // the controller's state after reset
  int colStart_ = 0, colEnd_ = ssd1306::kWidth - 1, pageStart_ = 0, pageEnd_ = ssd1306::kPages - 1;
  int col_ = 0, page_ = 0;
};

// The SH1106's display memory as its documentation describes it: 132
// columns of 8 pages, of which the panel shows columns 2 to 129; page
// addressing only, where the page address and the column start (low and
// high nibble) place the pointer, which moves along the page with each data
// byte and stops at the last column. The SSD1306's addressing-mode and window
// commands mean nothing to it: they are counted as unknown.
class Sh1106Model final : public i2c::Bus {
 public:
  static constexpr int kColumns = ssd1306::kSh1106Columns;

  Status write(std::uint16_t, std::span<const std::uint8_t> bytes) override {
    if (transfers++ == failAt || bytes.empty()) {
      return Error("no acknowledge");
    }
    wireBytes += static_cast<long>(bytes.size()) + 1;
    if (bytes[0] == ssd1306::kControlData) {
      for (std::uint8_t b : bytes.subspan(1)) {
        if (col_ < kColumns) {
          ram[static_cast<std::size_t>(page_ * kColumns + col_)] = b;
          ++col_;
        } else {
          ++overrun;
        }
      }
      return {};
    }
    std::size_t i = 1;
    const auto arg = [&] { return i < bytes.size() ? bytes[i++] : std::uint8_t{0}; };
    while (i < bytes.size()) {
      const std::uint8_t c = bytes[i++];
      if (c <= 0x0F) {
        col_ = (col_ & 0xF0) | c;
      } else if (c <= 0x1F) {
        col_ = (col_ & 0x0F) | ((c - 0x10) << 4);
      } else if (c >= 0xB0 && c <= 0xB7) {
        page_ = c - 0xB0;
      } else if (c == 0x81 || c == 0xA8 || c == 0xAD || c == 0xD3 || c == 0xD5 || c == 0xD9 ||
                 c == 0xDA || c == 0xDB) {
        arg();  // a setting of the picture and its argument
      } else if ((c >= 0x30 && c <= 0x33) || (c >= 0x40 && c <= 0x7F) || c == 0xA0 || c == 0xA1 ||
                 (c >= 0xA4 && c <= 0xA7) || c == 0xAE || c == 0xAF || c == 0xC0 || c == 0xC8 ||
                 c == 0xE3) {
        // a setting without argument
      } else {
        ++unknown;
      }
      if (c == 0xAF) {
        on = true;
      } else if (c == 0xAE) {
        on = false;
      }
    }
    return {};
  }
  Status close() override { return {}; }

  // What the panel shows: memory columns 2 to 129.
  ssd1306::PageImage visible() const {
    ssd1306::PageImage shown{};
    for (int p = 0; p < ssd1306::kPages; ++p) {
      for (int x = 0; x < ssd1306::kWidth; ++x) {
        shown[static_cast<std::size_t>(p * ssd1306::kWidth + x)] =
            ram[static_cast<std::size_t>(p * kColumns + x + ssd1306::kSh1106FirstColumn)];
      }
    }
    return shown;
  }

  std::array<std::uint8_t, ssd1306::kPages * kColumns> ram{};
  int transfers = 0;
  long wireBytes = 0;
  int failAt = -1;
  int unknown = 0;  // commands the SH1106 does not have
  int overrun = 0;  // data bytes past the last column
  bool on = false;

 private:
  int col_ = 0, page_ = 0;
};

}  // namespace vantry::testing
