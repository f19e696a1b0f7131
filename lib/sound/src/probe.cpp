#include "sound/probe.hpp"

#include <alsa/asoundlib.h>

#include <cerrno>

namespace vantry::sound {

namespace {

// libasound writes its own complaints to standard error; the caller's
// report says what went wrong instead.
void quiet(const char*, int, const char*, int, const char*, ...) {}

}  // namespace

DeviceProbe probeDevice(const std::string& name) {
  snd_lib_error_set_handler(quiet);
  snd_pcm_t* pcm = nullptr;
  const int rc = snd_pcm_open(&pcm, name.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
  if (rc < 0) {
    if (rc == -EBUSY) {
      return {DeviceState::busy, snd_strerror(rc)};
    }
    return {DeviceState::fails, snd_strerror(rc)};
  }
  snd_pcm_close(pcm);
  return {DeviceState::opens};
}

}  // namespace vantry::sound
