#include "log/crash_flush.hpp"

#include <atomic>
#include <cstdlib>

namespace tessary::log {
namespace {

constexpr std::array<int, 5> kFatalSignals{SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};

// The one piece of process state in the logger: a signal handler and a terminate handler take
// no arguments, so this is how they find what to flush.
std::atomic<FlushOnCrash*> g_installed{nullptr};

}  // namespace

FlushOnCrash::FlushOnCrash(Logger& logger) : logger_(logger) {
  g_installed.store(this, std::memory_order_release);
  previous_terminate_ = std::set_terminate(&FlushOnCrash::onTerminate);
  struct sigaction action {};
  action.sa_sigaction = &FlushOnCrash::onSignal;
  sigemptyset(&action.sa_mask);
  // Once: a fault inside the flush itself ends the process the default way.
  action.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_ONSTACK;
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i)
    ::sigaction(kFatalSignals[i], &action, &previous_[i]);
}

FlushOnCrash::~FlushOnCrash() {
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i)
    ::sigaction(kFatalSignals[i], &previous_[i], nullptr);
  std::set_terminate(previous_terminate_);
  g_installed.store(nullptr, std::memory_order_release);
}

void FlushOnCrash::onSignal(int sig, siginfo_t* info, void* context) {
  FlushOnCrash* self = g_installed.load(std::memory_order_acquire);
  if (self != nullptr) {
    self->logger_.CrashFlush();
    // Whoever handled the signal before (a sanitizer's report, say) still gets it.
    for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
      if (kFatalSignals[i] != sig)
        continue;
      const struct sigaction& previous = self->previous_[i];
      if ((previous.sa_flags & SA_SIGINFO) != 0) {
        if (previous.sa_sigaction != nullptr)
          previous.sa_sigaction(sig, info, context);
      } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(sig);
      }
    }
  }
  // The default action, raised again: the signal is blocked while this handler runs, so it
  // arrives as the handler returns (a fault's instruction is not run again before it).
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(sig, &fallback, nullptr);
  ::raise(sig);
}

void FlushOnCrash::onTerminate() {
  FlushOnCrash* self = g_installed.load(std::memory_order_acquire);
  if (self != nullptr) {
    self->logger_.CrashFlush();
    // The previous handler says what was thrown, then aborts.
    if (self->previous_terminate_ != nullptr)
      self->previous_terminate_();
  }
  std::abort();
}

}  // namespace tessary::log
