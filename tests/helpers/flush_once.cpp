// A second kiosk process on one buffer file, started fresh by the tests so
// that nothing of the test process (its threads, its allocator's locks) is
// inherited.
//   VANTRY_FLUSH_PASSWORD=... vantry_flush_once BUFFER-FILE URL USERNAME
//       runs one flush and exits.
//   ... vantry_flush_once BUFFER-FILE URL USERNAME stop-after N
//       the same, but stops itself (SIGSTOP) as soon as the Nth send of the
//       flush has its answer, before the flush writes the file back, so that
//       a test can act then and kill or continue it.
//   ... vantry_flush_once BUFFER-FILE URL USERNAME add PREFIX COUNT
//       COUNT times adds the scan "PREFIX-i" (i from 000) and flushes, as a
//       kiosk at a door with a dead link does.
// With VANTRY_FLUSH_SIDE_BY_SIDE=1 in the environment, the flushes send side
// by side, as the kiosk's do.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "api/api.hpp"
#include "buffer/buffer.hpp"
#include "config/config.hpp"

namespace {

// Sends with the real client; with stopAfter, stops this process as soon as
// that many sends have their answers.
vantry::ScanSender senderOf(vantry::CheckinClient& client, int stopAfter = 0) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  const char* sideBySide = std::getenv("VANTRY_FLUSH_SIDE_BY_SIDE");
  return {[&client, stopAfter, calls](const std::string& chipCode, const std::string& scannedAt,
                                      const std::string& key) {
            vantry::Delivery delivery = vantry::deliverScan(client, chipCode, scannedAt, key);
            if (++*calls == stopAfter) {
              std::raise(SIGSTOP);
            }
            return delivery;
          },
          [&client] { return client.serverDate(); },
          sideBySide != nullptr && std::string(sideBySide) == "1"};
}

int usage(const char* program) {
  std::fprintf(stderr,
               "usage: VANTRY_FLUSH_PASSWORD=... %s BUFFER-FILE URL USERNAME"
               " [stop-after N | add PREFIX COUNT]\n",
               program);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const char* password = std::getenv("VANTRY_FLUSH_PASSWORD");
  if (argc < 4 || password == nullptr) {
    return usage(argv[0]);
  }
  vantry::ScanBuffer buffer(argv[1]);
  const auto client = vantry::newApiClient(vantry::Config{argv[2], argv[3], password, false},
                                           vantry::ClientOptions{});
  const std::string mode = argc > 4 ? argv[4] : "";
  if (argc == 4) {
    buffer.flush(senderOf(*client));
  } else if (mode == "stop-after" && argc == 6) {
    buffer.flush(senderOf(*client, std::atoi(argv[5])));
  } else if (mode == "add" && argc == 7) {
    const int count = std::atoi(argv[6]);
    for (int i = 0; i < count; ++i) {
      char chip[64];
      std::snprintf(chip, sizeof chip, "%s-%03d", argv[5], i);
      if (!buffer.add(chip, std::chrono::system_clock::now())) {
        std::fprintf(stderr, "adding %s failed\n", chip);
        return 1;
      }
      buffer.flush(senderOf(*client));
    }
  } else {
    return usage(argv[0]);
  }
  return 0;
}
