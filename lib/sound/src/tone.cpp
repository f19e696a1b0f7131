/*
 * Renders notes into one sample buffer, each a sine whose phase restarts at zero, shaped by a
 * linear fade and bounded by a shared length cap.
 */
#include "sound/tone.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vantry::sound {

namespace {

// Loud enough for a door, with room below full scale.
constexpr double kAmplitude = 0.6 * 32767;
// The fade at each end of a note.
constexpr int kFadeSamples = kRate * 4 / 1000;

}  // namespace

Samples synthesise(std::span<const Note> notes) {
  constexpr std::size_t kMaxSamples = static_cast<std::size_t>(kRate) * kMaxMilliseconds / 1000;
  Samples out;
  for (const Note& note : notes) {
    const auto count = static_cast<std::size_t>(std::max(0, note.ms)) * kRate / 1000;
    // The buffer never exceeds kMaxSamples (28800), so this unsigned subtraction cannot wrap; a
    // negative ms gives no samples.
    const std::size_t take = std::min(count, kMaxSamples - out.size());
    const double step = 2 * std::numbers::pi * note.hz / kRate;
    for (std::size_t i = 0; i < take; ++i) {
      if (note.hz <= 0) {
        out.push_back(0);
        continue;
      }
      // Distance to the nearer end of the note: 48 samples in, the gain is 48/192 = 0.25.
      const std::size_t edge = std::min(i, count - 1 - i);
      const double fade =
          edge >= static_cast<std::size_t>(kFadeSamples) ? 1.0 : double(edge) / kFadeSamples;
      out.push_back(static_cast<std::int16_t>(
          std::lround(kAmplitude * fade * std::sin(step * static_cast<double>(i)))));
    }
    if (out.size() == kMaxSamples) {
      break;
    }
  }
  return out;
}

}  // namespace vantry::sound
