// What a sound device wrote, read back: a WAV file as ALSA's `file` plugin
// writes it, cut into its tones with their pitch (Goertzel) and length, and
// a home directory whose .asoundrc defines such devices.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace vantry::testing {

struct Wav {
  int rate = 0;
  int channels = 0;
  std::vector<std::int16_t> samples;  // of the first channel
  double seconds() const { return rate > 0 ? double(samples.size()) / rate : 0; }
};

inline std::uint32_t le32(const std::string& b, std::size_t at) {
  return std::uint32_t(std::uint8_t(b[at])) | std::uint32_t(std::uint8_t(b[at + 1])) << 8 |
         std::uint32_t(std::uint8_t(b[at + 2])) << 16 |
         std::uint32_t(std::uint8_t(b[at + 3])) << 24;
}

// A 16-bit PCM WAV; the data chunk runs to the end of the file when its
// length is not filled in yet.
inline Wav readWav(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Wav wav;
  if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) {
    return wav;
  }
  for (std::size_t at = 12; at + 8 <= b.size();) {
    const std::string id = b.substr(at, 4);
    std::size_t size = le32(b, at + 4);
    const std::size_t body = at + 8;
    if (id == "fmt " && body + 16 <= b.size()) {
      wav.channels = std::uint8_t(b[body + 2]) | std::uint8_t(b[body + 3]) << 8;
      wav.rate = static_cast<int>(le32(b, body + 4));
    } else if (id == "data") {
      if (size == 0 || body + size > b.size()) {
        size = b.size() - body;
      }
      const int step = 2 * (wav.channels > 0 ? wav.channels : 1);
      for (std::size_t i = body; i + 2 <= body + size; i += static_cast<std::size_t>(step)) {
        wav.samples.push_back(
            static_cast<std::int16_t>(std::uint8_t(b[i]) | std::uint8_t(b[i + 1]) << 8));
      }
      break;
    }
    at = body + size + (size & 1);
  }
  return wav;
}

// The power of one frequency in a run of samples (Goertzel).
inline double goertzel(const std::int16_t* x, std::size_t n, double hz, int rate) {
  const double coeff = 2 * std::cos(2 * std::numbers::pi * hz / rate);
  double s1 = 0;
  double s2 = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double s0 = x[i] + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - coeff * s1 * s2;
}

// The strongest frequency between lo and hi, in steps of `step` Hz.
inline double pitchOf(const std::int16_t* x,
                      std::size_t n,
                      int rate,
                      double lo,
                      double hi,
                      double step) {
  double best = lo;
  double bestPower = -1;
  for (double hz = lo; hz <= hi; hz += step) {
    const double p = goertzel(x, n, hz, rate);
    if (p > bestPower) {
      bestPower = p;
      best = hz;
    }
  }
  return best;
}

// One tone heard: its pitch (0 for a pause) and its length.
struct Heard {
  double hz = 0;
  double ms = 0;
};

// The tones of a sound, in 10 ms windows: quiet windows are a pause, the
// others are grouped while their pitch stays within 8 %; each group's pitch
// is then measured over all of it, to a few hertz. Leading and trailing
// quiet is left out, and so are groups shorter than 20 ms (a window that
// straddles two tones).
inline std::vector<Heard> tonesOf(const Wav& wav) {
  const std::size_t window = static_cast<std::size_t>(wav.rate / 100);
  struct Group {
    double hz;
    std::size_t from;
    std::size_t to;
  };
  std::vector<Group> groups;
  for (std::size_t at = 0; window > 0 && at + window <= wav.samples.size(); at += window) {
    double energy = 0;
    for (std::size_t i = at; i < at + window; ++i) {
      energy += double(wav.samples[i]) * wav.samples[i];
    }
    const bool quiet = std::sqrt(energy / double(window)) < 1500;
    const double hz = quiet ? 0 : pitchOf(&wav.samples[at], window, wav.rate, 100, 3000, 20);
    const bool same =
        !groups.empty() && ((hz == 0 && groups.back().hz == 0) ||
                            (hz > 0 && groups.back().hz > 0 &&
                             std::abs(hz - groups.back().hz) <= 0.08 * groups.back().hz));
    if (same) {
      groups.back().to = at + window;
    } else {
      groups.push_back({hz, at, at + window});
    }
  }
  std::vector<Heard> heard;
  for (const Group& g : groups) {
    const double ms = 1000.0 * double(g.to - g.from) / wav.rate;
    if (ms < 20) {
      continue;
    }
    if (g.hz == 0 && (heard.empty() || &g == &groups.back())) {
      continue;
    }
    double hz = 0;
    if (g.hz > 0) {
      hz = pitchOf(&wav.samples[g.from], g.to - g.from, wav.rate, g.hz * 0.9, g.hz * 1.1, 1);
    }
    if (!heard.empty() && (heard.back().hz == 0) == (hz == 0) &&
        std::abs(hz - heard.back().hz) <= 0.08 * std::max(hz, 1.0)) {
      heard.back().ms += ms;  // one tone that a dropped straddle split
      continue;
    }
    heard.push_back({hz, ms});
  }
  while (!heard.empty() && heard.back().hz == 0) {
    heard.pop_back();
  }
  return heard;
}

// A home directory whose .asoundrc defines the sound devices door0 to
// door63, each writing what it plays to doorN.wav beside it, and late0 to
// late63, writing to lateN/sound.wav (ALSA's `file`
// plugin over `null`: no sound card needed). ALSA reads the file from the
// process's HOME, so one serves the whole test process.
class AlsaHome {
 public:
  static AlsaHome& get() {
    static AlsaHome home;
    return home;
  }
  // A device no test has used yet.
  std::string nextDevice() { return "door" + std::to_string(next_++); }
  std::string wavOf(const std::string& device) const { return dir_.file(device + ".wav"); }
  const TempDir& dir() const { return dir_; }

 private:
  AlsaHome() {
    std::ofstream rc(dir_.file(".asoundrc"));
    for (int i = 0; i < 64; ++i) {
      rc << "pcm.door" << i << " { type file slave.pcm \"null\" file \"" << dir_.file("door") << i
         << ".wav\" format \"wav\" }\n";
      // A device whose writes fail until its folder exists: a speaker that
      // is plugged in later.
      rc << "pcm.late" << i << " { type file slave.pcm \"null\" file \"" << dir_.file("late") << i
         << "/sound.wav\" format \"wav\" }\n";
    }
    rc.close();
    ::setenv("HOME", dir_.path().c_str(), 1);
  }
  TempDir dir_;
  int next_ = 0;
};

}  // namespace vantry::testing
