#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "startup/startup.hpp"

int main(int argc, char** argv) {
  const int status = vantry::runKiosk(std::vector<std::string>(argv, argv + argc));
  // A check-in or a flush may still be running on its own thread when the
  // operator quits; it owns what it uses, but the process-wide teardown of
  // the TLS and HTTP libraries must not pull the ground from under it.
  std::fflush(nullptr);
  std::_Exit(status);
}
