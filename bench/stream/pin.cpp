// Pinning processes to CPUs through sched_setaffinity, thread by thread.
#include "pin.hpp"

#include <sched.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <string>

#include "proc.hpp"

namespace bench {

bool PinProcess(pid_t pid, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  std::error_code ec;
  std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", ec);
  if (ec) return false;
  bool all = true;
  for (const auto& task : tasks) {
    const std::string name = task.path().filename().string();
    pid_t tid = 0;
    auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), tid);
    if (err != std::errc() || tid <= 0) continue;
    // A thread that ended meanwhile (ESRCH) needs no pin.
    if (::sched_setaffinity(tid, sizeof set, &set) != 0 && errno != ESRCH) all = false;
  }
  return all;
}

void ApplyPins(const Stage& stage, const Subject& subject) {
  const Pins& pins = stage.CpuPins();
  if (pins.bridge < 0) return;
  auto pin = [](pid_t pid, int cpu, const char* what) {
    if (!PinProcess(pid, cpu)) {
      std::fprintf(stderr, "[bench] could not pin %s (pid %d) to CPU %d\n", what, pid, cpu);
    }
  };
  const auto measured = subject.MeasuredPid();
  if (measured) pin(*measured, pins.bridge, "the bridge");
  if (auto server = stage.ServerPid()) pin(*server, pins.tmuxServer, "the tmux server");
  for (pid_t client : ChildrenOf(measured.value_or(::getpid()), "tmux")) {
    pin(client, pins.tmuxClients, "a tmux client");
  }
}

}  // namespace bench
