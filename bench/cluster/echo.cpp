// Keystroke echo across nodes: the real bridge on a private tmux server dials node 2; a page on
// node 1 types into its raw-mode cat one key at a time, then a page on node 2 does, with the
// relay benchmark's own scene and echo driver.
#include <filesystem>

#include "bridge_scene.hpp"
#include "parts.hpp"
#include "relay/parts.hpp"  // the relay benchmark's echo driver
#include "seed.hpp"
#include "sign_in.hpp"

namespace clusterbench {

errs::Error MeasureEcho(relaybench::Loop& loop, const Options& o, const std::string& dir,
                        Results& out) {
  const std::string data = dir + "/echo-data";
  std::filesystem::create_directories(data);
  auto accounts = relaybench::Seed(data, 0);
  if (!accounts) return accounts.error();
  ClusterRun cluster;
  if (auto err = cluster.Start(o.relay, o.redis, data, dir, "echo")) return err;
  auto cookie =
      loop.Await(relaybench::SignIn(cluster.Node(0).Port(), accounts->user, accounts->password));
  if (!cookie) return cookie.error();
  struct Run {
    std::string subject;
    int pageNode;
  };
  for (const Run& run :
       {Run{"page on node 1 - bridge on node 2", 0}, Run{"page and bridge on node 2", 1}}) {
    Progress("echo: " + std::to_string(o.keys) + " keystrokes, " + run.subject);
    relaybench::BridgeScene scene(loop);
    if (auto err = scene.Open(cluster.Node(1), o.vellicor, accounts->tmuxToken, *cookie, 1024,
                              dir + "/vellicor-echo-" + std::to_string(run.pageNode + 1) + ".log",
                              1, &cluster.Node(run.pageNode))) {
      return err;
    }
    auto e = relaybench::MeasureRelayEcho(loop, scene, o.keys);
    if (!e) return errs::Error::Wrap(run.subject, e.error());
    out.echo.push_back(EchoRow{run.subject, e->ms});
  }
  if (auto t = cluster.Troubles(); !t.empty()) out.notes.push_back("echo: " + t);
  return {};
}

}  // namespace clusterbench
