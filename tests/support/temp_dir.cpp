/*
 * Makes a uniquely named directory and deletes its tree on destruction.
 */
#include "support/temp_dir.hpp"

#include <stdlib.h>

#include <stdexcept>
#include <system_error>

namespace vantry::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vantry-test-XXXXXX").string();
  // Writes the chosen name over the X's in tmpl itself.
  if (mkdtemp(tmpl.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  // Passing an error code keeps a failed removal from throwing.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace vantry::testing
