// A minimal PNG writer: one 8-bit greyscale image, no interlacing.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "error/error.hpp"

namespace vantry::preview {

// Writes width x height grey values, row-major, to path.
Status writeGreyPng(const std::string& path,
                    std::uint32_t width,
                    std::uint32_t height,
                    std::span<const std::uint8_t> pix);

}  // namespace vantry::preview
