// The checks of `-check` that look at the door's own machine: the buffer's
// directory, the event log, the panel, and the sound and LEDs.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>

#include "buffer/buffer.hpp"
#include "checks.hpp"
#include "error/strprintf.hpp"
#include "posix/io.hpp"
#include "posix/path.hpp"
#include "posix/unique_fd.hpp"
#include "safefile/own_file.hpp"
#include "ssd1306/ssd1306.hpp"
#include "syslog/syslog.hpp"

namespace vantry::check {

namespace {

using std::chrono::duration_cast;
using std::chrono::seconds;

// A scan waiting longer than this has missed several flushes.
constexpr auto kPendingWarning = std::chrono::minutes(5);

// Creates, writes, syncs and removes a file of its own in `dir`: what adding
// a scan needs of the directory. The buffer's own files are not touched.
Status probeDirectory(const std::string& dir) {
  // The process id keeps two checks running at once from using the same name.
  const std::string path = strprintf("%s/.vantry-checkin-check.%d", dir.c_str(), ::getpid());
  // O_EXCL makes a name that already exists, a symbolic link included, fail with EEXIST, so
  // nothing that was there before is opened or written.
  posix::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) {
    return Error::fromErrno("create", path, errno);
  }
  // The error is held in err because the unlink that follows may overwrite errno. The unlink runs
  // whether or not the write succeeded, so a failed probe does not leave its file behind by
  // returning early.
  int err = posix::writeAll(fd.get(), "check\n");
  if (err == 0 && ::fsync(fd.get()) != 0) {
    err = errno;
  }
  ::unlink(path.c_str());
  if (err != 0) {
    return Error::fromErrno("write and sync", path, err);
  }
  // A new file's name is durable only once its directory is synced as well. EINVAL is let pass: it
  // is how a file system says that it can't sync a directory, not that the sync went wrong.
  if (Status synced = safefile::syncDirectory(dir); !synced && synced.error().errnum() != EINVAL) {
    return synced.error();
  }
  return {};
}

}  // namespace

// --- The buffer's directory -------------------------------------------------

std::vector<Finding> checkBuffer(Context& ctx) {
  // An empty std::function throws when called, so a lookup without getenv counts as no TMPDIR.
  const std::string tmpdir = ctx.host.lookup.getenv ? ctx.host.lookup.getenv("TMPDIR") : "";
  const std::string file = bufferPathFor(tmpdir);
  const std::string dir = posix::directoryOf(file);
  std::vector<Finding> out;
  // A failure here does not end the check: a directory that takes no new file may still hold
  // scans, and their number is worth knowing.
  if (Status probed = probeDirectory(dir); !probed) {
    out.push_back(fail("buffer: can't keep scans in " + dir + ": " + probed.error().message(),
                       "give the kiosk's user a writable directory there, or set TMPDIR (the "
                       "service uses /var/lib/vantry-checkin)"));
  } else {
    out.push_back(ok("buffer: " + dir + " is writable and syncs"));
  }
  // Read like a count of the kiosk's own: no lock is taken, and a flush's
  // rename shows either the file before or after.
  Result<posix::UniqueFd> opened = safefile::openOwn(file, O_RDONLY, "buffer file");
  // No buffer file is the ordinary state of a door with nothing waiting, so ENOENT is fine. Any
  // other error means that the pending scans can't be told, which is a failure.
  if (!opened) {
    if (opened.error().errnum() == ENOENT) {
      out.push_back(ok("buffer: no scans pending"));
    } else {
      out.push_back(fail("buffer: " + opened.error().message(),
                         "run -check as the kiosk's user (sudo -u vantry-checkin ...)"));
    }
    return out;
  }
  ScanBuffer buffer(file);
  const int pending = buffer.count();
  if (pending == 0) {
    out.push_back(ok("buffer: no scans pending"));
    return out;
  }
  const std::string what = strprintf("buffer: %d scan%s pending", pending, pending == 1 ? "" : "s");
  // How long the oldest has waited, when its scan time and the clock say.
  const std::optional<BufferedScan> oldest = buffer.oldest();
  // Without an age there is nothing to hold against kPendingWarning, so the number alone is
  // reported as ok. The same goes for a scan whose wait can't be worked out, just below.
  if (!oldest) {
    out.push_back(ok(what));
    return out;
  }
  const std::optional<std::chrono::duration<double>> waited = waitedFor(*oldest, ctx.host.clocks);
  if (!waited.has_value()) {
    out.push_back(ok(what));
    return out;
  }
  // The cast cuts off the fraction, so a wait of 300.9 s counts as 300 s and does not exceed the
  // five minutes; 301 s does.
  const seconds span = duration_cast<seconds>(waited.value());
  const std::string since = what + ", the oldest for " + spanText(span);
  if (span > kPendingWarning) {
    out.push_back(
        warn(since, "they go out once the server answers the kiosk; see the checks above"));
  } else {
    out.push_back(ok(since));
  }
  return out;
}

// --- The event log ----------------------------------------------------------

std::vector<Finding> checkEventLog(Context& ctx) {
  // Each attempt gets a single path, so the line can name the socket that opened. The first one
  // that does ends the search.
  for (const std::string& path : ctx.host.logSockets) {
    syslog::Options options;
    options.paths = {path};
    if (syslog::Logger::open("vantry-checkin", options)) {
      return {ok("log: " + path + " takes the kiosk's lines")};
    }
  }
  // Calling front() on an empty list is undefined, hence the fixed path for a host without any
  // sockets.
  const std::string where = ctx.host.logSockets.empty() ? "/dev/log" : ctx.host.logSockets.front();
  return {warn("log: no system log at " + where + ": the kiosk would run without a log",
               "start systemd-journald or a syslog daemon")};
}

// --- The panel --------------------------------------------------------------

std::vector<Finding> checkPanel(Context& ctx) {
  const std::string todo =
      "the kiosk runs without a panel; enable I2C in the board's firmware, check the wiring and "
      "the address";
  Result<std::vector<i2c::BusDevice>> buses = i2c::listBuses(ctx.host.i2cDir);
  // A directory that can't be listed and one without a bus give the same warning; the error is
  // tested first because buses holds no list then.
  if (!buses || buses->empty()) {
    return {warn("panel: no I2C bus in " + ctx.host.i2cDir + " (i2c-N)", todo)};
  }
  // Only the first bus in the list is tried; a panel on another one is not found.
  const i2c::BusDevice& bus = buses->front();
  Result<std::unique_ptr<i2c::Bus>> opened = ctx.host.openBus(bus.path);
  if (!opened) {
    return {warn("panel: can't open " + bus.path + ": " + opened.error().message(),
                 "the kiosk's user needs the group i2c (the package's udev rule)")};
  }
  // A no-operation command: harmless between the kiosk's own transfers.
  const std::uint8_t nop[] = {0x00, 0xE3};
  // In the two bytes, 0x00 announces a command and 0xE3 is the command. The status is kept so that
  // the bus is closed before either outcome returns. Success shows that some device acknowledged
  // the address, not which controller it is.
  const Status answered = (*opened)->write(ssd1306::kAddress, nop);
  (void)(*opened)->close();
  if (!answered) {
    return {warn(strprintf("panel: nothing answers at 0x%02X on %s: %s", ssd1306::kAddress,
                           bus.path.c_str(), answered.error().message().c_str()),
                 todo)};
  }
  // The controller's name is taken from the configuration, not read from the panel; without a
  // loaded configuration it reads SSD1306.
  return {ok(strprintf(
      "panel: found at 0x%02X on %s (bus %d), driven as %s", ssd1306::kAddress, bus.path.c_str(),
      bus.number, ctx.config && ctx.config->panel == PanelKind::sh1106 ? "SH1106" : "SSD1306"))};
}

// --- The door's sound and LEDs -------------------------------------------

std::vector<Finding> checkSound(Context& ctx) {
  if (!ctx.config || ctx.config->sound.empty()) {
    return {};
  }
  const std::string& device = ctx.config->sound;
  const sound::DeviceProbe probe = ctx.host.probeSound(device);
  // A device that fails leaves the switch for the failure below, and so would a state without a
  // case of its own. Busy is only a warning because the check may run beside the kiosk's service,
  // which holds the device.
  switch (probe.state) {
    case sound::DeviceState::opens:
      return {ok("sound: " + device + " opens for playback")};
    case sound::DeviceState::busy:
      return {warn("sound: " + device + " is busy: another program holds it",
                   "the kiosk's own service holds it while it runs; if it is not running, "
                   "`fuser -v /dev/snd/*` shows who does")};
    case sound::DeviceState::fails:
      break;
  }
  return {fail("sound: cannot open " + device + ": " + probe.reason,
               "`aplay -L` lists the devices; a USB speaker must be plugged in; the kiosk's "
               "user needs the group audio (the packaged unit has it)")};
}

// Read only: an LED is not lit to try it, its files are only looked at.
std::vector<Finding> checkLeds(Context& ctx) {
  if (!ctx.config) {
    return {};
  }
  const LedNames& names = ctx.config->leds;
  std::vector<Finding> found;
  // The pairs hold references to the names inside ctx.config, which stays in place during the
  // loop. Each LED is judged by itself: a failure goes on to the next one, so one run shows every
  // LED that needs work.
  for (const auto& [role, name] : {std::pair<const char*, const std::string&>{"ok", names.ok},
                                   {"error", names.error},
                                   {"offline", names.offline}}) {
    // An empty name means that no LED is configured for the role, which is no fault and gets no
    // line.
    if (name.empty()) {
      continue;
    }
    const std::string what = strprintf("leds: %s (%s)", role, name.c_str());
    Result<std::string> dir = leds::ledDirectory(name, ctx.host.ledClassDir);
    if (!dir) {
      found.push_back(fail(what + ": " + dir.error().message(),
                           "name an LED under /sys/class/leds or give its folder's path"));
      continue;
    }
    std::ifstream max(*dir + "/max_brightness");
    int brightest = 0;
    // Reading a number shows that the folder really is an LED's; a missing folder, a missing file
    // and a text that is no number all end here.
    if (!(max >> brightest)) {
      found.push_back(fail(what + ": no LED at " + *dir,
                           "`ls /sys/class/leds` lists the LEDs; declare it in the board's "
                           "device tree (dtoverlay=gpio-led,...)"));
      continue;
    }
    // access asks for the permission without opening the file, so the LED keeps its state. The
    // answer holds for the user who runs the check: root may pass where the kiosk's user would
    // not.
    if (::access((*dir + "/brightness").c_str(), W_OK) != 0) {
      found.push_back(
          fail(what + ": " + *dir + "/brightness is not writable: " + std::strerror(errno),
               "the package's udev rule lets the kiosk's group write LEDs named "
               "door-*; see \"leds\" in man vantry-checkin"));
      continue;
    }
    found.push_back(
        ok(strprintf("%s at %s, max_brightness %d", what.c_str(), dir->c_str(), brightest)));
  }
  return found;
}

}  // namespace vantry::check
