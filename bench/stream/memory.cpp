// Memory and idle cost: the bridge's resident memory with one and with many sessions attached,
// and the CPU it uses while all of them sit idle, with what its session watch costs tmux.
#include <thread>

#include "parts.hpp"
#include "proc.hpp"

namespace bench {
namespace {

using namespace std::chrono_literals;

std::string idleName(int i) {
  return "idle-" + std::to_string(i);
}

// Waits until every session has drawn and then all of them stayed quiet for `quiet`.
bool waitAllSettled(const Subject& s, int sessions, std::chrono::milliseconds quiet,
                    std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    Clock::time_point last;
    bool all = true;
    for (int i = 1; i <= sessions && all; ++i) {
      all = s.Chunks(idleName(i)) > 0;
      last = std::max(last, s.LastChunk(idleName(i)));
    }
    if (all && Clock::now() - last >= quiet) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::uint64_t totalChunks(const Subject& s, int sessions) {
  std::uint64_t n = 0;
  for (int i = 1; i <= sessions; ++i) n += s.Chunks(idleName(i));
  return n;
}

}  // namespace

errs::Result<MemoryFigures> MeasureMemory(const Stage& stage, Subject& s, int sessions,
                                          double idleSeconds) {
  const auto pid = s.MeasuredPid();
  if (!pid) return errs::Error::New(s.Name() + " has no process to measure");
  struct Cleanup {
    const Stage& stage;
    int sessions;
    ~Cleanup() {
      for (int i = 1; i <= sessions; ++i) stage.KillSession(idleName(i));
    }
  } cleanup{stage, sessions};
  for (int i = 1; i <= sessions; ++i) {
    if (auto err = stage.NewSession(idleName(i), stage.IdleCommand())) return err;
  }

  MemoryFigures m;
  m.sessions = sessions;
  if (auto err = s.Attach(idleName(1))) return err;
  if (!WaitSettled(s, idleName(1), 500ms, 10s)) {
    return errs::Error::New(s.Name() + ": the first idle session drew nothing within 10 s");
  }
  // Whatever the attach set going has finished by now.
  std::this_thread::sleep_for(1s);
  auto rss1 = RssKiB(*pid);
  if (!rss1) return errs::Error::New("cannot read the bridge's memory");
  m.rss1KiB = double(*rss1);
  m.rss1AnonKiB = double(StatusValueKiB(*pid, "RssAnon").value_or(0));
  m.rss1FileKiB = double(StatusValueKiB(*pid, "RssFile").value_or(0));

  for (int i = 2; i <= sessions; ++i) {
    if (auto err = s.Attach(idleName(i))) return err;
  }
  // Each attach runs a few tmux commands one after another. Five seconds after it attached, a
  // tmux client writes once more (its terminal queries have timed out): quiet means quiet for
  // longer than that, so that write does not land in the idle window.
  const auto limit = 30s + std::chrono::milliseconds(200) * sessions;
  if (!waitAllSettled(s, sessions, 6s,
                      std::chrono::duration_cast<std::chrono::milliseconds>(limit))) {
    return errs::Error::New(s.Name() + ": not all " + std::to_string(sessions) +
                            " sessions drew and settled in time");
  }
  auto rssAll = RssKiB(*pid);
  if (!rssAll) return errs::Error::New("cannot read the bridge's memory");
  m.rssAllKiB = double(*rssAll);
  m.perExtraKiB = sessions > 1 ? (m.rssAllKiB - m.rss1KiB) / (sessions - 1) : 0;

  for (pid_t client : ChildrenOf(*pid, "tmux: client")) {
    if (auto rss = RssKiB(client)) {
      ++m.clients;
      m.clientsRssKiB += double(*rss);
    }
  }

  m.idleSeconds = idleSeconds;
  const auto chunksBefore = totalChunks(s, sessions);
  const auto server = stage.ServerPid();
  auto before = CpuNanos(*pid);
  auto commandsBefore = ChildCpuTickNanos(*pid);
  auto serverBefore = server ? CpuNanos(*server) : std::nullopt;
  std::this_thread::sleep_for(std::chrono::duration<double>(idleSeconds));
  auto after = CpuNanos(*pid);
  auto commandsAfter = ChildCpuTickNanos(*pid);
  auto serverAfter = server ? CpuNanos(*server) : std::nullopt;
  if (!before || !after) return errs::Error::New("cannot read the bridge's CPU time");
  m.idleCpuMs = double(*after - *before) / 1e6;
  if (commandsBefore && commandsAfter) {
    m.idleCommandsCpuMs = double(*commandsAfter - *commandsBefore) / 1e6;
  }
  if (serverBefore && serverAfter) m.idleServerCpuMs = double(*serverAfter - *serverBefore) / 1e6;
  m.idleChunks = totalChunks(s, sessions) - chunksBefore;
  return m;
}

}  // namespace bench
