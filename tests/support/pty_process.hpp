// A program running in a real pseudo-terminal, with its screen read back
// through a terminal emulator (libvterm), for end-to-end tests, the soak and
// the end-to-end benchmark.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct VTerm;
struct VTermScreen;

namespace vantry::testing {

class PtyProcess {
 public:
  struct Options {
    std::string program;
    std::vector<std::string> args;
    std::vector<std::string> env;  // the whole environment, "NAME=value"
    std::string cwd;               // empty: inherit
    int rows = 24;
    int cols = 80;
    // Off for a benchmark that only looks for text in the raw output, so no
    // terminal emulator runs inside a measured interval; screen() is empty then.
    bool emulateScreen = true;
  };

  explicit PtyProcess(const Options& options);
  ~PtyProcess();  // kills the program if it still runs
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Types bytes into the terminal, as a keyboard (or a tag reader) would.
  void type(std::string_view bytes);
  void resize(int rows, int cols);
  void signal(int sig);

  // Reads whatever output is there without waiting, so the program never
  // blocks on a full terminal.
  void drain() { pump(std::chrono::milliseconds(0)); }
  // Reads the program's output until pred holds for the screen or the time is up.
  bool waitFor(const std::function<bool(const PtyProcess&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool waitForText(std::string_view text,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // The visible screen, rows joined by "\n", trailing blanks of each row dropped.
  std::string screen() const;
  bool screenHas(std::string_view text) const { return screen().find(text) != std::string::npos; }
  // Everything the program wrote, escape sequences included.
  const std::string& output() const { return output_; }
  bool altScreen() const { return altScreen_; }
  bool cursorVisible() const { return cursorVisible_; }

  // Waits for the program to end (reading its output meanwhile); the exit
  // status, or 128 + the signal that ended it; nothing if it still runs.
  std::optional<int> waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  // One poll of the terminal; false once the other side is closed.
  bool pump(std::chrono::milliseconds wait);
  static int onTermProp(int prop, void* val, void* user);

  int master_ = -1;
  pid_t pid_ = -1;
  std::optional<int> status_;
  VTerm* vt_ = nullptr;
  VTermScreen* vscreen_ = nullptr;
  std::string output_;
  bool altScreen_ = false;
  bool cursorVisible_ = true;
  int rows_;
  int cols_;
};

}  // namespace vantry::testing
