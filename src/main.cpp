#include <string>
#include <vector>

#include "startup.hpp"

int main(int argc, char** argv) {
  return vantry::runKiosk(std::vector<std::string>(argv, argv + argc));
}
