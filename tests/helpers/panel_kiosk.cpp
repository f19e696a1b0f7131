// The kiosk with its panel on a simulated I2C bus, for the tests and the
// benchmark that watch the terminal and the panel of one process:
//
//   vantry_panel_kiosk [OPTIONS] -- KIOSK-ARGUMENTS...
//     --khz N          each transfer takes its wire time at N kHz (9 bits a
//                      byte, the address byte included); 0: no time at all
//     --hold FIFO      after the first screen, every transfer waits until
//                      the FIFO has no writer left (the test holds one open)
//     --record FILE    one line per data transfer that reached the panel:
//                      "<steady ns> <wire bytes so far> <1 when the panel
//                      now shows the check-in of --name and --event>"
//     --name TEXT, --event TEXT   the check-in the record looks for
//     --no-panel       no panel at all (the figures to compare with)
//     --sh1106         the panel on the bus carries an SH1106, not an
//                      SSD1306 (the kiosk drives what its configuration says)
//
// Behind the bus is the tests' model of the panel's controller, so the record
// tells what the panel showed, not only what was sent: a kiosk that drives
// another controller than the one there shows no verdict.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "display/oled.hpp"
#include "panel/frame.hpp"
#include "ssd1306/ssd1306.hpp"
#include "startup/startup.hpp"
#include "support/panel_model.hpp"

namespace {

using namespace vantry;

struct Options {
  long khz = 0;
  std::string hold;
  std::string record;
  std::string name;
  std::string event;
  bool panel = true;
  bool sh1106 = false;
  std::vector<std::string> kioskArgs{"vantry-checkin"};
};

class SimulatedBus final : public i2c::Bus {
 public:
  explicit SimulatedBus(const Options& options)
      : khz_(options.khz),
        sh1106_(options.sh1106),
        verdict_(ssd1306::toPages(oled::frameOf(
            PanelPicture::verdict(PanelPicture::Kind::checkin, options.name, options.event)))) {
    if (!options.hold.empty()) {
      // A writer is open already (the test's), so this does not block; the
      // reads below wait until the last writer is gone.
      hold_ = ::open(options.hold.c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (!options.record.empty()) {
      record_.open(options.record, std::ios::trunc);
    }
  }
  ~SimulatedBus() override {
    if (hold_ >= 0) {
      ::close(hold_);
    }
  }

  // The first screen goes through unheld, so that the kiosk starts.
  void startHolding() { holding_ = hold_ >= 0; }

  Status write(std::uint16_t addr, std::span<const std::uint8_t> bytes) override {
    if (holding_) {
      char c = 0;
      ssize_t n = 0;
      while ((n = ::read(hold_, &c, 1)) != 0) {
        if (n < 0 && errno != EINTR) {
          break;
        }
      }
      holding_ = false;
    }
    const auto wire = static_cast<long>(bytes.size()) + 1;
    if (khz_ > 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(wire * 9 * 1000 / khz_));
    }
    if (sh1106_) {
      TRY(sh1106Model_.write(addr, bytes));
    } else {
      TRY(model_.write(addr, bytes));
    }
    if (!bytes.empty() && bytes[0] == ssd1306::kControlData && record_.is_open()) {
      const auto now = std::chrono::steady_clock::now().time_since_epoch();
      const long wireBytes = sh1106_ ? sh1106Model_.wireBytes : model_.wireBytes;
      const bool verdict = (sh1106_ ? sh1106Model_.visible() : model_.ram) == verdict_;
      record_ << std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() << ' '
              << wireBytes << ' ' << (verdict ? 1 : 0) << std::endl;
    }
    return {};
  }
  Status close() override { return {}; }

 private:
  long khz_;
  bool sh1106_;
  ssd1306::PageImage verdict_;
  testing::PanelModel model_;
  testing::Sh1106Model sh1106Model_;
  int hold_ = -1;
  bool holding_ = false;
  std::ofstream record_;
};

Options parse(int argc, char** argv) {
  Options o;
  int i = 1;
  const auto value = [&]() -> std::string {
    if (i + 1 >= argc) {
      std::fprintf(stderr, "vantry_panel_kiosk: %s needs a value\n", argv[i]);
      std::exit(2);
    }
    return argv[++i];
  };
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "--khz") {
      o.khz = std::strtol(value().c_str(), nullptr, 10);
    } else if (a == "--hold") {
      o.hold = value();
    } else if (a == "--record") {
      o.record = value();
    } else if (a == "--name") {
      o.name = value();
    } else if (a == "--event") {
      o.event = value();
    } else if (a == "--no-panel") {
      o.panel = false;
    } else if (a == "--sh1106") {
      o.sh1106 = true;
    } else {
      std::fprintf(stderr, "vantry_panel_kiosk: unknown option %s\n", a.c_str());
      std::exit(2);
    }
  }
  for (; i < argc; ++i) {
    o.kioskArgs.emplace_back(argv[i]);
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  StartupOptions startup;
  if (options.panel) {
    startup.openDisplay = [&options](syslog::Logger* logger, PanelKind kind) {
      // One bus device in a folder of this run's own.
      const char* tmp = std::getenv("TMPDIR");
      const std::string dir = std::string(tmp != nullptr ? tmp : "/tmp") + "/panel-dev";
      std::filesystem::create_directories(dir);
      std::ofstream(dir + "/i2c-1").put('\n');
      SimulatedBus* bus = nullptr;
      DisplayHost host;
      host.deviceDir = dir;
      if (kind == PanelKind::sh1106) {
        host.controller = ssd1306::Controller::sh1106;
      }
      host.openBus = [&options, &bus](const std::string&) -> Result<std::unique_ptr<i2c::Bus>> {
        auto made = std::make_unique<SimulatedBus>(options);
        bus = made.get();
        return std::unique_ptr<i2c::Bus>(std::move(made));
      };
      if (logger != nullptr) {
        host.log = [logger](const std::string& line) { logger->info(line); };
      }
      std::unique_ptr<Display> display = initDisplay(host);
      if (bus != nullptr) {
        bus->startHolding();
      }
      return display;
    };
  } else {
    startup.openDisplay = [](syslog::Logger*, PanelKind) {
      return std::make_unique<NoopDisplay>();
    };
  }
  const int status = runKiosk(options.kioskArgs, startup);
  std::fflush(nullptr);
  std::_Exit(status);
}
