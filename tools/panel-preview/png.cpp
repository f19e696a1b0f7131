/*
 * Builds the whole PNG in memory before touching the disk: the pixels become scanlines, zlib
 * deflates them in one call, and the result is wrapped in header, data and end chunks. The output
 * file is opened only once those bytes are complete, so a size mismatch or failed compression
 * leaves an existing file at the path untouched.
 */
#include "png.hpp"

#include <zlib.h>

#include <cerrno>
#include <fstream>
#include <string_view>
#include <vector>

namespace vantry::preview {

namespace {

// Most significant byte first, as PNG stores its integers: 300 is appended as 00 00 01 2C.
void putU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(v >> shift));
  }
}

// A chunk is its length, its type, its data and the CRC of type and data.
void putChunk(std::vector<std::uint8_t>& out,
              std::string_view type,
              const std::vector<std::uint8_t>& data) {
  putU32(out, static_cast<std::uint32_t>(data.size()));
  // Marks where the type begins, so that the CRC leaves out the length just written.
  const std::size_t start = out.size();
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  const uLong crc = ::crc32(0L, out.data() + start, static_cast<uInt>(out.size() - start));
  putU32(out, static_cast<std::uint32_t>(crc));
}

}  // namespace

Status writeGreyPng(const std::string& path,
                    std::uint32_t width,
                    std::uint32_t height,
                    std::span<const std::uint8_t> pix) {
  // This equality also keeps every row's subspan below within pix.
  if (pix.size() != std::size_t{width} * height) {
    return Error("png: pixel count does not match the size");
  }
  // Every scanline starts with its filter type; 0 is none.
  std::vector<std::uint8_t> raw;
  raw.reserve(pix.size() + height);
  for (std::uint32_t y = 0; y < height; ++y) {
    raw.push_back(0);
    const auto row = pix.subspan(std::size_t{y} * width, width);
    raw.insert(raw.end(), row.begin(), row.end());
  }
  // compress2 needs room for the worst case, then overwrites packedSize with the real length, to
  // which the buffer is cut.
  uLongf packedSize = ::compressBound(static_cast<uLong>(raw.size()));
  std::vector<std::uint8_t> packed(packedSize);
  if (::compress2(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()),
                  Z_BEST_COMPRESSION) != Z_OK) {
    return Error("png: compression failed");
  }
  packed.resize(packedSize);

  std::vector<std::uint8_t> header;
  putU32(header, width);
  putU32(header, height);
  header.insert(header.end(), {8, 0, 0, 0, 0});  // 8-bit grey, deflate, no filter, no interlace

  std::vector<std::uint8_t> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  putChunk(file, "IHDR", header);
  putChunk(file, "IDAT", packed);
  putChunk(file, "IEND", {});

  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  out.close();
  // Closing first flushes buffered bytes, so this one test catches a failed open, write or close.
  if (!out) {
    return Error::fromErrno("write", path, errno);
  }
  return {};
}

}  // namespace vantry::preview
