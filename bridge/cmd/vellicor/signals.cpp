// SIGINT/SIGTERM handling by a dedicated thread in sigwait, and SIGPIPE ignored.
#include "signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <cstdlib>

#include "logging/logging.hpp"

namespace cli {
namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void PrepareProcessSignals() {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

SignalTask::SignalTask(relay::Client& client) : client_(client), thread_([this] { run(); }) {}

SignalTask::~SignalTask() {
  // sigwait has no other way out: send the thread one of its own signals and let it see the flag.
  stopping_ = true;
  pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
}

void SignalTask::run() {
  sigset_t set = stopSignals();
  int sig = 0;
  if (sigwait(&set, &sig) != 0 || stopping_) return;
  logging::Out("\nDisconnecting...\n");
  client_.Close();
  // Console text is written unbuffered, so nothing is lost by skipping the exit handlers.
  std::_Exit(0);
}

}  // namespace cli
