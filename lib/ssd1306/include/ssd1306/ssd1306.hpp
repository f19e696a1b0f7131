// The SSD1306 OLED controller on I2C, and the SH1106 that many panels of the
// same size carry: initialisation, the page format and writes of only what
// changed since the last frame.
//
// The bus is slow (9 bits a byte at 100 kHz: a whole frame takes 92 ms), so
// a frame sends only the pages that changed, each narrowed to its changed
// columns, and sends neighbouring pages as one window where that costs
// fewer bytes than a window each.
//
// Every transfer is one I2C write whose first byte is the control byte: 0x00
// for commands, 0x40 for display data. Nothing is read back, so the driver
// keeps its own copy of what the panel shows (the panel buffer).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "error/error.hpp"
#include "i2c/i2c.hpp"
#include "ssd1306/geometry.hpp"

namespace vantry::ssd1306 {

inline constexpr std::uint16_t kAddress = 0x3C;
inline constexpr std::uint8_t kControlCommand = 0x00;
inline constexpr std::uint8_t kControlData = 0x40;
inline constexpr std::uint8_t kDisplayOff = 0xAE;

// Display memory: page p, column x holds pixels (x, 8p)..(x, 8p+7), bit 0
// for the top one.
using PageImage = std::array<std::uint8_t, kPages * kWidth>;

// The set-up commands for the panel of geometry.hpp, not rotated, not
// mirrored, with horizontal addressing over the whole memory. A panel variant
// differs only in this table and that geometry.
extern const std::array<std::uint8_t, 32> kInitSequence;

// The controllers the driver speaks to. Many 128x64 I2C panels carry an
// SH1106 instead of an SSD1306: 132 columns of memory with the 128 visible
// ones from column 2, and page addressing only.
enum class Controller { ssd1306, sh1106 };

// The SH1106's memory columns, and the first one the panel shows.
inline constexpr int kSh1106Columns = 132;
inline constexpr int kSh1106FirstColumn = 2;

// The SH1106's set-up commands for the same picture: not rotated, not
// mirrored, its charge pump (DC-DC) on; it keeps page addressing.
extern const std::array<std::uint8_t, 24> kSh1106InitSequence;

// Converts a row-major grey image of kWidth x kHeight into pages; a pixel is
// lit when its value is 128 or more.
PageImage toPages(std::span<const std::uint8_t, kWidth * kHeight> grey);

// A window of display memory sent in one data transfer: pages firstPage to
// lastPage, each from firstColumn to lastColumn, inclusive.
struct Window {
  int firstPage;
  int lastPage;
  int firstColumn;
  int lastColumn;
  bool operator==(const Window&) const = default;
  int bytes() const { return (lastPage - firstPage + 1) * (lastColumn - firstColumn + 1); }
};

// What a window costs on the wire besides its data bytes: the address byte
// and control byte of its command transfer and of its data transfer, and the
// six bytes of the column and page window commands.
inline constexpr int kWindowOverhead = 2 + 6 + 2;

// The windows that carry every changed byte between the two images for the
// fewest bytes on the wire: each changed page narrowed to its changed
// columns, and a run of pages merged into one window when that is cheaper
// than a window each. Ordered by page; empty when the images are equal.
std::vector<Window> changedWindows(const PageImage& before, const PageImage& after);

// Each changed page narrowed to its changed columns, one window a page,
// ordered by page: what page addressing can send. Empty when the images are
// equal.
std::vector<Window> changedPages(const PageImage& before, const PageImage& after);

// The bytes a set of windows puts on the wire, address bytes included.
int wireBytes(const std::vector<Window>& windows);

// An opened panel. It writes through `bus`, which must outlive it.
class Dev {
 public:
  // Sends the controller's initialisation sequence as one command transfer.
  static Result<Dev> open(i2c::Bus& bus,
                          std::uint16_t addr = kAddress,
                          Controller controller = Controller::ssd1306);

  Dev(const Dev&) = delete;
  Dev& operator=(const Dev&) = delete;
  Dev(Dev&&) = default;
  Dev& operator=(Dev&&) = default;

  int width() const { return kWidth; }
  int height() const { return kHeight; }

  // Writes the frame: the first one whole, afterwards only the windows of
  // changedWindows, and nothing for an equal frame. A failed transfer ends
  // the frame and is returned; the frame after it is sent whole.
  Status draw(std::span<const std::uint8_t, kWidth * kHeight> grey);

  // Switches the display off; its memory is kept.
  Status halt();

 private:
  Dev(i2c::Bus& bus, std::uint16_t addr, Controller controller)
      : bus_(&bus), addr_(addr), controller_(controller) {}
  Status sendCommands(std::span<const std::uint8_t> cmds);
  Status sendWindow(const Window& w);
  Status sendPage(const Window& w);

  i2c::Bus* bus_;
  std::uint16_t addr_;
  Controller controller_;
  PageImage shown_{};
  // False until a frame has reached the panel whole, and again after a failed
  // transfer, when the panel's memory is no longer known.
  bool known_ = false;
};

}  // namespace vantry::ssd1306
