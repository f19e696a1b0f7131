// gzip streams for answers a test server sends: an honest one of given bytes,
// and a bomb that inflates to a thousand times its size.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vantry::testing {

// data as one gzip member.
std::string gzip(std::string_view data);

// A valid gzip member of about inflated / 1000 bytes that inflates to
// `inflated` bytes of the letter 'A' (inflated a multiple of 1 MiB). Built
// from one compressed block repeated, so a bomb of gigabytes costs
// milliseconds to make.
std::string gzipBomb(std::uint64_t inflated);

}  // namespace vantry::testing
