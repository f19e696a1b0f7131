// A file of lines: a bounded reader, and writes that either put all their
// bytes in the file or report a failure.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace vantry::safefile {

// Splits a file into lines, reading it from the descriptor's offset on: at
// each line feed, one carriage return before it dropped, a last line without
// a line feed read like the others. Reading ends for good at the first line
// longer than maxLine bytes (a carriage return before the line feed
// included) or at a failed read; the bytes from offset() on are then the part
// of the file that was not read.
class LineReader {
 public:
  LineReader(int fd, std::size_t maxLine);

  // The next line, valid until the following call; nullopt when done.
  std::optional<std::string_view> next();
  // True when reading ended before the end of the file.
  bool stoppedEarly() const { return stopped_; }
  // How many bytes were taken as lines (line feeds included): the file
  // offset of the first byte not returned, counted from where reading began.
  off_t offset() const { return offset_; }

 private:
  void fill();

  int fd_;
  std::size_t maxLine_;
  std::size_t capacity_;
  std::unique_ptr<char[]> buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  off_t offset_ = 0;
  bool eof_ = false;
  bool stopped_ = false;
};

// False when the file of that size does not end in a line feed, or when that
// can't be told. An empty file ends as a line would.
bool endsWithNewline(int fd, off_t size);

// Writes bytes with a single write(2) call: with O_APPEND a reader in any
// process sees all of them or none. Anything less than all of them is a
// failure, "write <path>: short write (N of M bytes)".
Status writeWhole(int fd, const std::string& path, std::string_view bytes);

// Copies the file at src from offset `from` to its end onto `out`, at its
// current offset. The paths name the two files in failures.
Status copyRest(int src,
                off_t from,
                const std::string& srcPath,
                int out,
                const std::string& outPath);

}  // namespace vantry::safefile
