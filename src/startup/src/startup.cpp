#include "startup/startup.hpp"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "api/api.hpp"
#include "buffer/buffer.hpp"
#include "buffer/journal.hpp"
#include "check/check.hpp"
#include "clock/utc.hpp"
#include "error/strprintf.hpp"
#include "flags/flags.hpp"
#include "notify/notify.hpp"
#include "reader_source.hpp"
#include "scan_clock/scan_clock.hpp"
#include "styles/styles.hpp"
#include "tui/program.hpp"
#include "utf8/ascii.hpp"

namespace vantry {

namespace {

constexpr const char* kTag = "vantry-checkin";

// Opens the event log and announces the start. A missing daemon is not
// fatal: the kiosk runs on without a log, and says so before the screen
// takes over the terminal.
std::unique_ptr<syslog::Logger> openEventLog(const Config& cfg,
                                             const StartupOptions& options,
                                             ShutdownSteps& shutdown) {
  Result<std::unique_ptr<syslog::Logger>> opened = syslog::Logger::open(kTag, options.eventLog);
  if (!opened) {
    *options.err << "Warning: syslog unavailable: " << opened.error().message() << "\n";
    return nullptr;
  }
  std::unique_ptr<syslog::Logger> logger = std::move(opened.value());
  syslog::Logger* log = logger.get();
  shutdown.add([log] { log->close(); });
  log->info("started");
  log->info("endpoint: " + maskEndpoint(cfg.endpoint));
  // An error line, so that an operator who watches only for trouble sees it.
  if (utf8::startsWithNoCase(cfg.endpoint, "http://")) {
    log->err("warning: endpoint uses plain http; the password and chip codes travel unencrypted");
  }
  return logger;
}

// A board without a battery-backed clock may start at the time it last shut
// down, at its image's build date or at 1970: a clock earlier than this
// program's build has certainly never been set.
void logUnsetClock(syslog::Logger& log, const StartupOptions& options) {
  const auto now = options.clocks.wall();
  if (now < options.builtAt) {
    log.err(strprintf("system clock not set: it reads %s, before this program was built (%s)",
                      clock::utcSeconds(now).c_str(), clock::utcSeconds(options.builtAt).c_str()));
  }
}

// How long the oldest scan in the buffer has waited: on the boot's steady
// clock when it was stored in this boot, which no setting of the wall clock
// moves; otherwise from the time it stored.
MetricsPublisher::OldestAge oldestPendingAge(std::shared_ptr<ScanBuffer> buffer,
                                             const clock::Clocks& clocks) {
  return [buffer = std::move(buffer), clocks]() -> std::optional<std::chrono::duration<double>> {
    const std::optional<BufferedScan> scan = buffer->oldest();
    return scan ? waitedFor(*scan, clocks) : std::nullopt;
  };
}

// The metrics file, when the configuration names one.
std::unique_ptr<MetricsPublisher> openMetricsFile(const Config& cfg,
                                                  syslog::Logger* logger,
                                                  std::shared_ptr<ScanBuffer> buffer,
                                                  const clock::Clocks& clocks) {
  if (cfg.metricsFile.empty()) {
    return nullptr;
  }
  if (logger) {
    logger->info("metrics file: " + cfg.metricsFile);
    if (!cfg.metricsFile.ends_with(".prom")) {
      logger->err("metrics file " + cfg.metricsFile +
                  " does not end in .prom: node_exporter's textfile collector reads only *.prom "
                  "files");
    }
  }
  return std::make_unique<MetricsPublisher>(cfg.metricsFile,
                                            oldestPendingAge(std::move(buffer), clocks));
}

// A server the kiosk does not trust gets none of its scans; they wait in the
// buffer. Each reason is logged as an error once, from whichever thread the
// exchange ran on.
std::function<void(const std::string&)> untrustedReporter(syslog::Logger* logger) {
  if (logger == nullptr) {
    return nullptr;
  }
  struct Told {
    std::mutex mu;
    std::set<std::string> reasons;
  };
  return [logger, told = std::make_shared<Told>()](const std::string& reason) {
    {
      const std::lock_guard<std::mutex> lock(told->mu);
      if (!told->reasons.insert(reason).second) {
        return;
      }
    }
    logger->err("tls: not sending to the server: " + reason + "; scans are kept in the buffer");
  };
}

// The door's sound and LEDs; none when the configuration names neither.
std::unique_ptr<Door> openDoorSignals(const Config& cfg,
                                      syslog::Logger* logger,
                                      const StartupOptions& options) {
  DoorHost host;
  host.ledClassDir = options.ledClassDir;
  if (logger != nullptr) {
    host.log = [logger](const std::string& line) { logger->err(line); };
    if (!cfg.sound.empty()) {
      logger->info("sound: playing on " + cfg.sound);
    }
  }
  return openDoor(cfg.sound, cfg.leds, host);
}

}  // namespace

std::vector<std::string> defaultLocaleDirs() {
  std::vector<std::string> dirs;
  char exe[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    const std::string path(exe, static_cast<std::size_t>(n));
    dirs.push_back(path.substr(0, path.rfind('/') + 1) + "locale");
  }
  dirs.emplace_back(VANTRY_LOCALEDIR);
  return dirs;
}

Result<std::shared_ptr<const AttendeeTexts>> attendeeTexts(const std::string& language,
                                                           const std::vector<std::string>& dirs) {
  if (language.empty() || language == "en") {
    return AttendeeTexts::english();
  }
  std::string tried;
  for (const std::string& dir : dirs) {
    const std::string path = gettext::cataloguePath(dir, kTextDomain, language);
    if (::access(path.c_str(), F_OK) != 0) {
      tried += (tried.empty() ? "" : ", ") + path;
      continue;
    }
    Result<gettext::Catalogue> catalogue =
        gettext::lookUp(dir, kTextDomain, language, textMessages());
    if (!catalogue) {
      return Error::wrap("language " + language, catalogue.error());
    }
    return std::make_shared<const AttendeeTexts>(textsFrom(catalogue.value()));
  }
  return Error("language " + language + ": no catalogue (looked for " + tried + ")");
}

std::chrono::system_clock::time_point programBuildTime() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(VANTRY_BUILD_TIME));
}

int runKiosk(const std::vector<std::string>& args, const StartupOptions& options) {
  std::ostream& err = *options.err;

  // The command line names at most the configuration file; a wrong option or
  // a request for help ends the run before anything is opened.
  flags::FlagSet flagSet(args.empty() ? std::string(kTag) : args.front());
  flagSet.addString("config", "", "path to config file");
  flagSet.addBool("check", "check the configuration, the server and the board, then exit");
  const flags::ParseResult parsed =
      flagSet.parse(args.empty() ? std::vector<std::string>()
                                 : std::vector<std::string>(args.begin() + 1, args.end()));
  if (parsed.outcome != flags::Outcome::ok) {
    err << parsed.message;
    return parsed.outcome == flags::Outcome::help ? 0 : 2;
  }

  // Without a valid configuration the kiosk cannot send a scan, so it stops
  // here; on the first run this writes the template for the operator to fill.
  const std::string path = resolveConfigPath(flagSet.value("config"), options.configLookup);
  // The set-up checked line by line on standard output, without the
  // terminal, the event log or a scan.
  if (flagSet.isSet("check")) {
    check::Context context{options.checkHost, path};
    context.host.lookup = options.configLookup;
    context.host.clocks = options.clocks;
    return check::runDoorChecks(check::doorChecks(), context, *options.out);
  }
  const Result<Config> cfg = loadConfig(path, options.configLookup);
  if (!cfg) {
    err << "Error: " << cfg.error().message() << "\n";
    return 1;
  }

  // The attendee's texts are looked up once, before any thread starts: the
  // lookup switches the process's locale for its time.
  const Result<std::shared_ptr<const AttendeeTexts>> texts =
      attendeeTexts(cfg->language, options.localeDirs);
  if (!texts) {
    err << "Error: " << texts.error().message() << "\n";
    return 1;
  }

  // Steps registered from here on run at a normal end, last first.
  ShutdownSteps shutdown;

  // The event log is opened once: if it cannot be, the run goes on without
  // one rather than refusing scans.
  const std::unique_ptr<syslog::Logger> logger = openEventLog(*cfg, options, shutdown);
  if (logger) {
    logUnsetClock(*logger, options);
  }

  // What a scan passes through: the check-in client, the buffer that keeps it
  // while the server is away, and the status panel. The client and the
  // buffer are shared with the work that runs beside the loop; that keeps
  // them alive should the loop end first. The scan clock learns the server's
  // time from every answer the client receives.
  const auto scanClock = std::make_shared<ScanClock>(options.clocks);
  ClientOptions clientOptions;
  clientOptions.onServerDate = [scanClock](std::chrono::system_clock::time_point date) {
    scanClock->learnServerDate(date);
  };
  clientOptions.onUntrusted = untrustedReporter(logger.get());
  const std::shared_ptr<ApiClient> client = newApiClient(*cfg, clientOptions);
  const std::shared_ptr<ScanBuffer> buffer = newScanBuffer(
      options.configLookup.getenv ? options.configLookup.getenv("TMPDIR") : "", scanClock);
  // Every scan read is kept in the journal until it is settled. What an
  // unclean stop (a kill, a crash, a power cut) left there goes to the
  // buffer now, before the first flush, with its own moment and key.
  auto journal = std::make_shared<ScanJournal>(buffer->path());
  int recovered = 0;
  if (Status opened = journal->open(); !opened) {
    if (logger) {
      logger->err(opened.error().message() + "; scans are sent without it");
    }
  } else if (Result<int> stored = recoverJournal(*journal, *buffer); !stored) {
    if (logger) {
      logger->err(strprintf("scans left after an unclean stop are still in %s: %s",
                            journal->path().c_str(), stored.error().message().c_str()));
    }
  } else if (*stored > 0) {
    recovered = *stored;
    if (logger) {
      logger->info(strprintf("scan recovered after an unclean stop: %d", recovered));
    }
  }
  const std::unique_ptr<Display> display =
      options.openDisplay ? options.openDisplay(logger.get(), cfg->panel)
                          : initDisplay(logger.get(), cfg->panel == PanelKind::sh1106);
  Display* panel = display.get();
  shutdown.add([panel] { panel->close(); });
  // The door's sound and LEDs, when the configuration names them; at the
  // end every LED goes out.
  const std::unique_ptr<Door> door = openDoorSignals(*cfg, logger.get(), options);
  if (Door* signals = door.get()) {
    shutdown.add([signals] { signals->close(); });
  }

  // Scans left from an earlier run must show as pending from the first
  // screen: counted here once; from now on the work that changes the file
  // bring the count to the model.
  const int pending = buffer->count();
  if (pending > 0 && logger) {
    logger->info(strprintf("found %d buffered scan(s) from previous session", pending));
  }

  // The styles are fixed before the model exists, since the view reads them
  // on every frame; then the loop runs until the operator quits or a signal
  // ends it.
  kioskStyles();
  const std::string term = options.configLookup.getenv ? options.configLookup.getenv("TERM") : "";
  Model initial = newModel(pending, kioskSpinner(term));
  initial.halfBlocks = hasHalfBlocks(term);
  initial.texts = texts.value();
  initial.showNames = cfg->showNames;
  Interpreter interpreter(logger.get(), *display, {client, buffer, scanClock, journal});
  interpreter.noteRecovered(recovered);
  interpreter.signalDoor(door.get());
  interpreter.publishMetrics(openMetricsFile(*cfg, logger.get(), buffer, options.clocks));
  const Status ran = options.runLoop ? options.runLoop(std::move(initial), interpreter)
                                     : runTerminalLoop(std::move(initial), interpreter,
                                                       ReaderDevice{cfg->reader, logger.get()});
  // The counts as the run ended (scans stored at the end among them) reach
  // the metrics file, however the loop ended.
  interpreter.writeLastMetrics();

  // A failed loop ends the program at once, without the shutdown steps: the
  // panel keeps the picture it showed last.
  if (!ran) {
    err << "Error: " << ran.error().message() << "\n";
    return 1;
  }

  // A normal end closes what was opened, last first.
  shutdown.run();
  return 0;
}

Status runTerminalLoop(Model initial, Interpreter& interpreter, const ReaderDevice& reader) {
  // Under systemd: the first screen on the console ends start-up, the status
  // line follows the model, and the loop's own turns feed the watchdog, so a
  // loop that stops gets the kiosk restarted. Started any other way, none of
  // this happens.
  const notify::Notifier notifier = notify::Notifier::fromEnvironment();
  tui::ProgramOptions options;
  if (notifier.enabled()) {
    options.firstFrame = [&notifier] { notifier.ready(); };
    if (const auto every = notifier.pingInterval()) {
      options.heartbeatEvery = *every;
      options.heartbeat = [&notifier] { notifier.ping(); };
    }
    interpreter.sendStatus([&notifier](const std::string& status) { notifier.status(status); });
  }
  // The reader's own device, when the configuration names one, is polled in
  // front of the interpreter; Esc and Ctrl+C still come from the terminal.
  std::optional<ReaderSource> readerSource;
  if (!reader.path.empty()) {
    if (reader.logger) {
      reader.logger->info("reader device: " + reader.path);
    }
    readerSource.emplace(reader.path, reader.logger, interpreter);
  }
  tui::Source<Msg>* source =
      readerSource ? static_cast<tui::Source<Msg>*>(&*readerSource) : &interpreter;
  const Status ran =
      tui::run(KioskProgram::start(std::move(initial), interpreter.services().scanClock), options,
               outletOf(interpreter), source);
  interpreter.sendStatus({});
  notifier.stopping();
  return ran;
}

}  // namespace vantry
