/*
 * Starts a program on a pseudo-terminal and collects what it writes, both as raw bytes and, when
 * emulation is on, as a libvterm screen. No thread reads in the background: output moves only when
 * pump() runs, which the waiting calls do in short slices and type() does when the terminal is
 * full. The screen and the two terminal flags therefore show the state as of the last pump. Once
 * an exit status is recorded the process has been reaped, and later steps rely on that.
 */
#include "support/pty_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vterm.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

namespace vantry::testing {

PtyProcess::PtyProcess(const Options& options) : rows_(options.rows), cols_(options.cols) {
  winsize ws{};
  ws.ws_row = static_cast<unsigned short>(options.rows);
  ws.ws_col = static_cast<unsigned short>(options.cols);

  // argv and envp hold bare pointers into these string vectors, so both vectors are filled
  // completely before any pointer is taken and stay alive until execve.
  std::vector<std::string> argStore;
  argStore.push_back(options.program);
  argStore.insert(argStore.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  std::vector<std::string> envStore = options.env;
  std::vector<char*> envp;
  for (auto& e : envStore) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);

  // The size is passed here so that the program finds the right rows and columns from its very
  // first query.
  pid_ = forkpty(&master_, nullptr, nullptr, &ws);
  if (pid_ < 0) {
    throw std::runtime_error("forkpty failed");
  }
  if (pid_ == 0) {
    // The test process may ignore SIGPIPE (see http_server.cpp); the program
    // under test starts with the default, as it would anywhere else.
    ::signal(SIGPIPE, SIG_DFL);
    // A failed chdir shows up in waitExit() as status 126, a failed exec as 127. _exit keeps the
    // forked copy from running the test process's exit handlers.
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) {
      _exit(126);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // Close-on-exec keeps programs started later from holding this terminal open. Non-blocking mode
  // is what lets the read loop in pump() end with EAGAIN.
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);

  if (!options.emulateScreen) {
    return;
  }
  vt_ = vterm_new(options.rows, options.cols);
  vterm_set_utf8(vt_, 1);
  vscreen_ = vterm_obtain_screen(vt_);
  // libvterm keeps the pointer to this table, not a copy, so it has to outlive the constructor.
  // All instances share it and are told apart by the user pointer.
  static VTermScreenCallbacks callbacks = [] {
    VTermScreenCallbacks cb{};
    cb.settermprop = [](VTermProp prop, VTermValue* val, void* user) {
      return onTermProp(static_cast<int>(prop), val, user);
    };
    return cb;
  }();
  vterm_screen_set_callbacks(vscreen_, &callbacks, this);
  vterm_screen_enable_altscreen(vscreen_, 1);
  vterm_screen_reset(vscreen_, 1);
}

// Kills only while no status is recorded: after waitExit() has reaped the program, its pid may
// belong to another process.
PtyProcess::~PtyProcess() {
  if (!status_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
  }
  if (master_ >= 0) {
    close(master_);
  }
  if (vt_ != nullptr) {
    vterm_free(vt_);
  }
}

int PtyProcess::onTermProp(int prop, void* val, void* user) {
  auto* self = static_cast<PtyProcess*>(user);
  auto* v = static_cast<VTermValue*>(val);
  if (prop == VTERM_PROP_ALTSCREEN) {
    self->altScreen_ = v->boolean != 0;
  } else if (prop == VTERM_PROP_CURSORVISIBLE) {
    self->cursorVisible_ = v->boolean != 0;
  }
  return 1;
}

// When the terminal takes no more input, output is pumped before the next try, because the program
// may itself be stuck writing. On any other error the remaining bytes are dropped.
void PtyProcess::type(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(master_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      return;
    } else {
      pump(std::chrono::milliseconds(5));
    }
  }
}

void PtyProcess::resize(int rows, int cols) {
  winsize ws{};
  ws.ws_row = static_cast<unsigned short>(rows);
  ws.ws_col = static_cast<unsigned short>(cols);
  rows_ = rows;
  cols_ = cols;
  // The emulator changes size before the program hears of it, so the redraw that follows is laid
  // out on the new grid.
  if (vt_ != nullptr) {
    vterm_set_size(vt_, rows, cols);
  }
  ioctl(master_, TIOCSWINSZ, &ws);  // the kernel sends SIGWINCH to the program
}

void PtyProcess::signal(int sig) {
  kill(pid_, sig);
}

// A time-out also returns true; false means only that reading has ended for good.
bool PtyProcess::pump(std::chrono::milliseconds wait) {
  pollfd pfd{master_, POLLIN, 0};
  const int ready = poll(&pfd, 1, static_cast<int>(wait.count()));
  if (ready <= 0) {
    return true;
  }
  char buf[4096];
  for (;;) {
    const ssize_t n = read(master_, buf, sizeof buf);
    if (n > 0) {
      output_.append(buf, static_cast<std::size_t>(n));
      if (vt_ != nullptr) {
        vterm_input_write(vt_, buf, static_cast<std::size_t>(n));
      }
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // EAGAIN: drained for now; EIO or 0: the program closed the terminal.
    return n < 0 && errno == EAGAIN;
  }
}

// The predicate is tested before any reading, so a zero timeout still checks the present state
// once.
bool PtyProcess::waitFor(const std::function<bool(const PtyProcess&)>& pred,
                         std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred(*this)) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    if (!pump(std::chrono::milliseconds(20))) {
      // The last read may have brought output along with the close, so the predicate gets one more
      // look.
      return pred(*this);
    }
  }
}

bool PtyProcess::waitForText(std::string_view text, std::chrono::milliseconds timeout) {
  return waitFor([text](const PtyProcess& p) { return p.screenHas(text); }, timeout);
}

std::string PtyProcess::screen() const {
  std::string out;
  for (int row = 0; vscreen_ != nullptr && row < rows_; ++row) {
    VTermRect rect{row, row + 1, 0, cols_};
    // Room for four UTF-8 bytes per cell: 324 bytes at 80 columns.
    std::string line(static_cast<std::size_t>(cols_) * 4 + 4, '\0');
    const std::size_t n = vterm_screen_get_text(vscreen_, line.data(), line.size(), rect);
    line.resize(n);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\0')) {
      line.pop_back();
    }
    out += line;
    out += '\n';
  }
  return out;
}

std::optional<int> PtyProcess::waitExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int st = 0;
    const pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A program killed by SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    }
    // With the terminal closed pump() returns at once, so the sleep keeps this loop from spinning
    // until the process can be reaped.
    if (!pump(std::chrono::milliseconds(20))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Collects what the program wrote between the last pump and its end.
  pump(std::chrono::milliseconds(0));
  return status_;
}

}  // namespace vantry::testing
