#include "sound/player.hpp"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>

namespace vantry::sound {

namespace {

// libasound prints its own complaints on standard error, which is the
// kiosk's screen; every failure comes back as a value anyway.
void quiet(const char*, int, const char*, int, const char*, ...) {}

void silenceLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(quiet); });
}

// What the device may hold at most; the player keeps far less in it (lead).
constexpr unsigned kLatencyMicros = 100000;
// The samples handed over in one write: 10 ms.
constexpr std::size_t kChunk = kRate / 100;

std::chrono::steady_clock::duration timeOf(std::size_t samples) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(static_cast<double>(samples) / kRate));
}

}  // namespace

struct Player::Device {
  snd_pcm_t* pcm = nullptr;
  ~Device() {
    if (pcm != nullptr) {
      snd_pcm_close(pcm);
    }
  }
};

Player::Player(Options options) : options_(std::move(options)) {
  silenceLibrary();
  busy_ = true;  // the first open
  thread_ = std::thread([this] { run(); });
}

Player::~Player() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void Player::play(std::shared_ptr<const Samples> sound) {
  {
    std::lock_guard lock(mutex_);
    next_ = std::move(sound);
  }
  wake_.notify_all();
}

bool Player::settle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, limit, [this] { return stop_ || (!busy_ && !next_); });
}

void Player::run() {
  open();
  std::unique_lock lock(mutex_);
  for (;;) {
    busy_ = false;
    idle_.notify_all();
    wake_.wait(lock, [this] { return stop_ || next_; });
    if (stop_) {
      break;
    }
    const std::shared_ptr<const Samples> sound = std::exchange(next_, nullptr);
    busy_ = true;
    lock.unlock();
    playOne(*sound);
    lock.lock();
  }
  lock.unlock();
  if (device_) {
    snd_pcm_drop(device_->pcm);
  }
  device_.reset();
  lock.lock();
  busy_ = false;
  idle_.notify_all();
}

bool Player::open() {
  if (device_) {
    return true;
  }
  auto device = std::make_unique<Device>();
  // Opened without waiting for a device another program holds, then
  // switched to writes that wait for room.
  int rc = snd_pcm_open(&device->pcm, options_.device.c_str(), SND_PCM_STREAM_PLAYBACK,
                        SND_PCM_NONBLOCK);
  if (rc < 0) {
    device->pcm = nullptr;
    fail("cannot open " + options_.device + ": " + snd_strerror(rc));
    return false;
  }
  rc = snd_pcm_nonblock(device->pcm, 0);
  if (rc >= 0) {
    rc = snd_pcm_set_params(device->pcm, SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED, 1,
                            kRate, 1, kLatencyMicros);
  }
  if (rc < 0) {
    fail("cannot set up " + options_.device + ": " + snd_strerror(rc));
    return false;
  }
  device_ = std::move(device);
  return true;
}

void Player::fail(const std::string& what) {
  if (!failed_ && options_.log) {
    options_.log("sound: " + what);
  }
  failed_ = true;
}

bool Player::waitFor(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mutex_);
  return !wake_.wait_until(lock, until, [this] { return stop_ || next_ != nullptr; });
}

// The samples go out in chunks, each no earlier than `lead` before its own
// time, so the device never holds much of a sound a newer one may cut.
void Player::playOne(const Samples& sound) {
  if (!open()) {
    return;  // logged; the next sound tries the device again
  }
  snd_pcm_t* pcm = device_->pcm;
  snd_pcm_drop(pcm);  // what is left of the sound before
  if (const int rc = snd_pcm_prepare(pcm); rc < 0) {
    fail("cannot prepare " + options_.device + ": " + snd_strerror(rc));
    device_.reset();
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  bool first = true;
  std::size_t at = 0;
  while (at < sound.size()) {
    if (!waitFor(start + timeOf(at) - options_.lead)) {
      snd_pcm_drop(pcm);
      return;
    }
    const std::size_t count = std::min(kChunk, sound.size() - at);
    snd_pcm_sframes_t written =
        snd_pcm_writei(pcm, sound.data() + at, static_cast<snd_pcm_uframes_t>(count));
    if (written < 0) {
      // An underrun (a busy moment) or a suspend is recovered; anything
      // else, such as a USB speaker pulled out, closes the device until the
      // next sound.
      written = snd_pcm_recover(pcm, static_cast<int>(written), 1);
      if (written < 0) {
        fail("playing on " + options_.device +
             " failed: " + snd_strerror(static_cast<int>(written)));
        device_.reset();
        return;
      }
      continue;
    }
    if (first && written > 0) {
      first = false;
      if (options_.firstSamples) {
        options_.firstSamples();
      }
    }
    at += static_cast<std::size_t>(written);
  }
  // The device plays out what it holds on its own; the sound is over when
  // its time is, unless a newer one cuts it.
  if (!waitFor(start + timeOf(sound.size()))) {
    snd_pcm_drop(pcm);
    return;
  }
  failed_ = false;
}

}  // namespace vantry::sound
