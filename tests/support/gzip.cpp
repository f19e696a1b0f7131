#include "support/gzip.hpp"

#include <zlib.h>

#include <stdexcept>
#include <string>

namespace vantry::testing {

namespace {

constexpr std::uint64_t kBlock = 1 << 20;

// A raw deflate stream with the gzip header and trailer put around it by hand.
class Deflater {
 public:
  Deflater() {
    if (deflateInit2(&z_, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::runtime_error("deflateInit2 failed");
    }
  }
  ~Deflater() { deflateEnd(&z_); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  std::string run(std::string_view in, int flush) {
    std::string out;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    char buf[1 << 14];
    do {
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = sizeof buf;
      const int rc = deflate(&z_, flush);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        throw std::runtime_error("deflate failed");
      }
      out.append(buf, sizeof buf - z_.avail_out);
    } while (z_.avail_out == 0 || z_.avail_in != 0);
    return out;
  }

 private:
  z_stream z_{};
};

std::string header() {
  return std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff", 10);
}

std::string trailer(std::uint32_t crc, std::uint64_t size) {
  std::string out;
  for (const std::uint64_t v : {static_cast<std::uint64_t>(crc), size}) {
    for (int i = 0; i < 4; ++i) {
      out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    }
  }
  return out;
}

}  // namespace

std::string gzip(std::string_view data) {
  Deflater d;
  const std::uint32_t crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  return header() + d.run(data, Z_FINISH) + trailer(crc, data.size());
}

std::string gzipBomb(std::uint64_t inflated) {
  const std::string block(kBlock, 'A');
  Deflater d;
  // After a full flush the compressor forgets what came before, so once it
  // has settled, each further block compresses to the same bytes.
  const std::string first = d.run(block, Z_FULL_FLUSH);
  const std::string again = d.run(block, Z_FULL_FLUSH);
  if (d.run(block, Z_FULL_FLUSH) != again) {
    throw std::runtime_error("repeated blocks compress differently");
  }
  const std::uint64_t blocks = inflated / kBlock;
  std::string out = header() + first;
  // A reserve is only a hint; on a 32-bit board it must fit size_t.
  out.reserve(out.size() + static_cast<std::size_t>(again.size() * blocks) + 32);
  const auto blockCrc = static_cast<uLong>(
      crc32(0, reinterpret_cast<const Bytef*>(block.data()), static_cast<uInt>(block.size())));
  uLong crc = blockCrc;
  for (std::uint64_t i = 1; i < blocks; ++i) {
    out += again;
    crc = crc32_combine(crc, blockCrc, static_cast<z_off_t>(kBlock));
  }
  out += d.run({}, Z_FINISH);
  return out + trailer(static_cast<std::uint32_t>(crc), inflated);
}

}  // namespace vantry::testing
