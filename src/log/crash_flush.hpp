#pragma once

// What a dying process still writes of its log: the lines queued when a fatal signal or
// std::terminate ends it would otherwise go with it, and they are often the ones that say why.

#include <array>
#include <exception>

#include <signal.h>

#include "log/logger.hpp"

namespace tessary::log {

/// While it lives, a fatal signal (SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL) or std::terminate
/// first writes out `logger`'s queued lines (Logger::CrashFlush), then goes on as before: the
/// terminate handler and the signal handlers that were installed before run next, and the signal
/// is raised again with its default action, so the exit status and the core dump stay the
/// signal's. Destruction puts the previous handlers back. One per process, made on the main
/// thread before other threads start; `logger` must outlive it.
class FlushOnCrash {
 public:
  explicit FlushOnCrash(Logger& logger);
  ~FlushOnCrash();
  FlushOnCrash(const FlushOnCrash&) = delete;
  FlushOnCrash& operator=(const FlushOnCrash&) = delete;

 private:
  static void onSignal(int sig, siginfo_t* info, void* context);
  [[noreturn]] static void onTerminate();

  Logger& logger_;
  std::array<struct sigaction, 5> previous_{};  // in the order of kFatalSignals
  std::terminate_handler previous_terminate_ = nullptr;
};

}  // namespace tessary::log
