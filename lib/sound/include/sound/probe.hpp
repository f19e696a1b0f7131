// Whether an ALSA device opens for playback, asked without playing: what an
// installer's check wants to know before the doors open.
#pragma once

#include <string>

namespace vantry::sound {

enum class DeviceState {
  opens,  // it opened for playback (and was closed again at once)
  busy,   // another program holds it (the kiosk's own service, while it runs)
  fails,  // it does not exist or cannot be opened: `reason` says why
};

struct DeviceProbe {
  DeviceState state = DeviceState::fails;
  std::string reason{};
};

// Opens the PCM without waiting and closes it again; nothing is played.
DeviceProbe probeDevice(const std::string& name);

}  // namespace vantry::sound
