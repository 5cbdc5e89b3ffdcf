// The routing of one relay process, in memory, on the network executor (nothing here locks).
//
// Machines: every machine the accounts hold, online while its bridge's link is up. A second
// connection for a machine that is online replaces the first, unless a replacement already
// happened in the last minute: then it is refused while the current one lasts. A bridge that
// restarts is never locked out (its old connection is replaced), and two machines that share a
// token do not take turns for ever (the second replacement is refused).
//
// Sessions: the pages viewing a session see all of its output. The first viewer makes the relay
// send "attach" at its size; every later replay (a new viewer, a viewer that fell behind, the
// bridge back after a reconnect) sends "attach" again, and every viewer of the session is told to
// reset its terminal first, since all of them receive the replayed screen. Input from any viewer
// goes through; a resize counts from the viewer who typed or asked for its size to count last
// (before anyone did, who opened first, or last while the machine is offline). When that viewer
// leaves, the most recently active of the others (typed, asked, or opened) takes over at once
// with its own size. Every viewer is told the session's size and whether it is the one whose size
// counts.
//
// Machine lists: a user's pages get the whole list at once when one of the user's machines
// changes; further changes within the next kListPause are gathered into one list sent at its end
// (and so on while they keep coming), so that thousands of machines coming back at once cost a
// few lists, not one each. A machine coming back with terminals open on it is shown online at
// once, before their replays.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "hub/router.hpp"

namespace hub {

// Largest terminal a page may ask for, either way.
inline constexpr int kMaxDimension = 1000;
// Longest session name a page may name.
inline constexpr std::size_t kMaxSessionName = 256;
// Longest command a page may give a new session.
inline constexpr std::size_t kMaxCommand = 4096;
// Input is handed to the bridge in pieces of at most this many bytes, so that every message stays
// well under the bridge's 64 KiB limit.
inline constexpr std::size_t kInputPiece = 32 * 1024;
// How long after one replacement another is refused.
inline constexpr std::chrono::seconds kReplaceQuiet{60};
// How long after sending a user's machine list further changes are gathered for the next one.
inline constexpr std::chrono::milliseconds kListPause{100};

class Hub : public Router {
 public:
  using Clock = std::chrono::steady_clock;
  // Told when a machine comes online (true) or goes offline (false), to keep the accounts' record.
  using Presence = std::function<void(const MachineRecord&, bool online)>;
  // Runs the function on the hub's executor after kListPause (the relay gives a timer; without
  // one every change sends its list at once).
  using Later = std::function<void(std::function<void()>)>;

  explicit Hub(Presence presence = {}, std::function<Clock::time_point()> now = Clock::now,
               std::function<std::int64_t()> unixNow = defaultUnixNow)
      : presence_(std::move(presence)), now_(std::move(now)), unixNow_(std::move(unixNow)) {}

  bool AdmitBridge(const std::string& machineId) override;
  void BridgeUp(const MachineRecord& machine, BridgeLink& link,
                const protocol::BridgeHelloPayload& hello) override;
  void BridgeSessions(const std::string& machineId, BridgeLink& link,
                      std::vector<std::string> sessions) override;
  void BridgeOutput(const std::string& machineId, BridgeLink& link, std::string_view session,
                    std::string_view base64) override;
  void BridgeDown(const std::string& machineId, BridgeLink& link) override;

  void ViewerUp(ViewerLink& viewer) override;
  void ViewerDown(ViewerLink& viewer) override;
  errs::Error Open(ViewerLink& viewer, const ViewKey& key, int cols, int rows) override;
  errs::Error CloseView(ViewerLink& viewer, const ViewKey& key) override;
  errs::Error Input(ViewerLink& viewer, const ViewKey& key, std::string_view bytes) override;
  errs::Error Resize(ViewerLink& viewer, const ViewKey& key, int cols, int rows) override;
  errs::Error TakeSize(ViewerLink& viewer, const ViewKey& key, int cols, int rows) override;
  errs::Error CreateSession(ViewerLink& viewer, const std::string& machineId, std::string_view name,
                            std::string_view command) override;
  errs::Error CloseSession(ViewerLink& viewer, const std::string& machineId,
                           std::string_view name) override;
  void Replay(ViewerLink& viewer, const ViewKey& key) override;

  void Catalog(const std::vector<MachineRecord>& machines) override;

  // Gathers the changes of machine lists through later from now on.
  void GatherListsWith(Later later) { later_ = std::move(later); }

  // Tells every bridge and page that the relay is stopping.
  void GoingAway();

  // For the relay's own log and tests.
  std::size_t OnlineMachines() const;
  std::size_t OpenViews() const;

 private:
  struct Machine {
    MachineRecord record;
    BridgeLink* link = nullptr;  // online while set
    std::string hostname, os, version;
    std::vector<std::string> sessions;
    Clock::time_point lastReplace{};
    bool replacedOnce = false;
  };
  struct Viewer {
    ViewerLink* link;
    int cols, rows;                  // what it asked for last
    std::uint64_t active;            // when it last opened, typed or took the size (hub's counter)
    int toldCols = 0, toldRows = 0;  // the size it was last told, 0 before the first
    bool toldYours = false;
  };
  struct Session {
    std::vector<Viewer> viewers;
    ViewerLink* driver = nullptr;  // whose size counts
    int cols = 0, rows = 0;        // the size asked of the bridge
    bool attached = false;         // "attach" sent on the bridge's current connection
  };

  Machine* owned(const ViewerLink& viewer, const std::string& machineId);
  Session* viewing(const ViewerLink& viewer, const ViewKey& key, Viewer** self = nullptr);
  // What a resize and a size taken share: the size checked and recorded as this page's.
  errs::Error recordSize(const ViewerLink& viewer, const ViewKey& key, int cols, int rows,
                         Session** session, Viewer** self);
  void replay(const ViewKey& key, Session& s, Machine& m);
  void sendSize(const ViewKey& key, Session& s, Machine& m, int cols, int rows);
  void drive(const ViewKey& key, Session& s, Viewer& v);
  void leave(const ViewKey& key, Session& s, const ViewerLink& viewer);
  void tellSize(const ViewKey& key, Session& s);
  // Sends the owner's list, or marks it for the end of the pause under way; now sends it at once
  // in any case.
  void push(const std::string& owner, bool now = false);
  void send(const std::string& owner);
  void pauseOver(const std::string& owner);
  std::vector<MachineView> machinesOf(const std::string& owner) const;
  void endViews(const std::string& machineId, const std::set<std::string>* keep,
                std::string_view reason);

  static std::int64_t defaultUnixNow();

  Presence presence_;
  std::function<Clock::time_point()> now_;
  std::function<std::int64_t()> unixNow_;                         // for last seen
  std::unordered_map<std::string, Machine> machines_;             // by id
  std::map<std::string, std::set<std::string>> machinesByOwner_;  // owner -> ids
  std::map<ViewKey, Session> sessions_;                           // the sessions with viewers
  std::map<std::string, std::set<ViewerLink*>> viewersByUser_;
  std::uint64_t activity_ = 0;  // counts viewers' activity, for who takes over the size
  Later later_;
  // Owners whose list went out less than kListPause ago: true when it has changed since.
  std::map<std::string, bool> pausing_;
  std::shared_ptr<char> alive_ = std::make_shared<char>();  // for the functions given to later_
};

}  // namespace hub
