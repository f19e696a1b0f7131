// Runs one flush of a scan buffer file against a server and exits: the
// process that the kill tests start fresh, so that nothing of the test
// process (its threads, its allocator's locks) is inherited.
//   VANTRY_FLUSH_PASSWORD=... vantry_flush_once BUFFER-FILE URL USERNAME
#include <cstdio>
#include <cstdlib>

#include "api.hpp"
#include "buffer.hpp"
#include "config.hpp"

int main(int argc, char** argv) {
  const char* password = std::getenv("VANTRY_FLUSH_PASSWORD");
  if (argc != 4 || password == nullptr) {
    std::fprintf(stderr, "usage: VANTRY_FLUSH_PASSWORD=... %s BUFFER-FILE URL USERNAME\n", argv[0]);
    return 2;
  }
  vantry::ScanBuffer buffer(argv[1]);
  const auto client = vantry::newAPIClient(vantry::Config{argv[2], argv[3], password, false},
                                           vantry::ClientOptions{});
  buffer.Flush(*client);
  return 0;
}
