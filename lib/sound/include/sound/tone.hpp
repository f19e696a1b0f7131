// Short sounds made from notes, as 16-bit mono samples: nothing to ship, and
// every sound is exactly as long as its notes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vantry::sound {

// The rate every sound is made and played at.
inline constexpr int kRate = 48000;

// No sound is longer than this; notes beyond it are cut.
inline constexpr int kMaxMilliseconds = 600;

// One note: a sine at hz for ms milliseconds; hz 0 is a pause.
struct Note {
  double hz = 0;
  int ms = 0;
};

using Samples = std::vector<std::int16_t>;

// The notes one after the other at kRate, each note faded in and out over a
// few milliseconds so that it starts and stops without a click, at most
// kMaxMilliseconds in all.
Samples synthesise(std::span<const Note> notes);

}  // namespace vantry::sound
