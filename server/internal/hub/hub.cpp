#include "hub/hub.hpp"

#include <algorithm>
#include <ctime>

#include "sessions/session_name.hpp"

namespace hub {
namespace {

// The same refusal whether the machine does not exist or belongs to someone else, so that a page
// learns nothing about other users' machines.
errs::Error noMachine() {
  return errs::Error::New("no such machine");
}

errs::Error checkSize(int cols, int rows) {
  if (cols < 1 || rows < 1 || cols > kMaxDimension || rows > kMaxDimension) {
    return errs::Error::New("the terminal size must be 1 to " + std::to_string(kMaxDimension) +
                            " columns and rows");
  }
  return {};
}

errs::Error checkSessionName(std::string_view name) {
  if (name.empty()) return errs::Error::New("no session name");
  if (name.size() > kMaxSessionName) return errs::Error::New("the session name is too long");
  return {};
}

template <class T>
std::string encode(std::string_view type, const T& payload) {
  return protocol::Encode(protocol::NewMessage(type, payload));
}

}  // namespace

std::int64_t Hub::defaultUnixNow() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

// Says whether another connection may take the place of a live one. The first takeover is free;
// after that, one is refused until kReplaceQuiet has passed since the last, so two bridges with
// the same identity cannot keep throwing each other out. It only answers: BridgeUp does not ask
// it, so the caller must.
bool Hub::AdmitBridge(const std::string& machineId) {
  auto it = machines_.find(machineId);
  if (it == machines_.end() || it->second.link == nullptr) return true;
  const Machine& m = it->second;
  return !m.replacedOnce || now_() - m.lastReplace >= kReplaceQuiet;
}

void Hub::BridgeUp(const MachineRecord& record, BridgeLink& link,
                   const protocol::BridgeHelloPayload& hello) {
  auto [it, added] = machines_.try_emplace(record.id);
  Machine& m = it->second;
  if (added || m.record.owner != record.owner) {
    if (!added) machinesByOwner_[m.record.owner].erase(record.id);
    machinesByOwner_[record.owner].insert(record.id);
  }
  m.record = record;
  m.record.lastSeen = unixNow_();
  if (m.link != nullptr && m.link != &link) {
    BridgeLink* old = m.link;
    m.link = nullptr;
    m.replacedOnce = true;
    m.lastReplace = now_();
    old->Drop("replaced by a newer connection of this machine");
  }
  m.link = &link;
  m.hostname = hello.Hostname;
  m.os = hello.OS;
  m.version = hello.Version;
  m.sessions.clear();
  if (hello.Sessions) {
    for (const auto& s : *hello.Sessions) m.sessions.push_back(s.Name);
  }
  if (presence_) presence_(m.record, true);
  // The pages showing its terminals see it online before their replays (a page holds back typing
  // for a machine it sees offline); the others may wait for the end of a pause.
  auto viewed = sessions_.lower_bound(ViewKey{record.id, ""});
  push(m.record.owner, viewed != sessions_.end() && viewed->first.machine == record.id);
  // The bridge forgets its terminals on every reconnect: attach again what pages still show.
  for (auto& [key, s] : sessions_) {
    if (key.machine != record.id) continue;
    s.attached = false;
    replay(key, s, m);
  }
}

void Hub::BridgeSessions(const std::string& machineId, BridgeLink& link,
                         std::vector<std::string> sessions) {
  auto it = machines_.find(machineId);
  // A report counts only if it comes from the current link: a late one from a replaced connection
  // must not touch the state of its successor. BridgeOutput and BridgeDown check the same.
  if (it == machines_.end() || it->second.link != &link) return;
  Machine& m = it->second;
  m.sessions = std::move(sessions);
  // The list is complete, not a difference: if pages view a and b and it names only b, the views
  // of a are ended.
  std::set<std::string> keep(m.sessions.begin(), m.sessions.end());
  endViews(machineId, &keep, "the session was closed");
  push(m.record.owner);
}

void Hub::BridgeOutput(const std::string& machineId, BridgeLink& link, std::string_view session,
                       std::string_view base64) {
  auto m = machines_.find(machineId);
  if (m == machines_.end() || m->second.link != &link) return;
  ViewKey key{machineId, std::string(session)};
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return;  // nobody is looking: nothing to deliver
  const SessionOutput out(base64);
  for (const Viewer& v : it->second.viewers) v.link->SharedOutput(key, out);
}

void Hub::BridgeDown(const std::string& machineId, BridgeLink& link) {
  auto it = machines_.find(machineId);
  if (it == machines_.end() || it->second.link != &link) return;
  Machine& m = it->second;
  m.link = nullptr;
  m.sessions.clear();
  m.record.lastSeen = unixNow_();
  // The views stay open while the machine is offline and are only marked as detached, so that
  // BridgeUp can attach them again.
  for (auto& [key, s] : sessions_) {
    if (key.machine == machineId) s.attached = false;
  }
  if (presence_) presence_(m.record, false);
  push(m.record.owner);
}

void Hub::ViewerUp(ViewerLink& viewer) {
  viewersByUser_[viewer.User()].insert(&viewer);
  viewer.Machines(machinesOf(viewer.User()));
}

void Hub::ViewerDown(ViewerLink& viewer) {
  auto users = viewersByUser_.find(viewer.User());
  if (users != viewersByUser_.end()) {
    users->second.erase(&viewer);
    if (users->second.empty()) viewersByUser_.erase(users);
  }
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    leave(it->first, it->second, viewer);
    it = it->second.viewers.empty() ? sessions_.erase(it) : std::next(it);
  }
}

errs::Error Hub::Open(ViewerLink& viewer, const ViewKey& key, int cols, int rows) {
  Machine* m = owned(viewer, key.machine);
  if (m == nullptr) return noMachine();
  if (auto err = checkSessionName(key.session)) return err;
  if (auto err = checkSize(cols, rows)) return err;
  if (m->link != nullptr &&
      std::find(m->sessions.begin(), m->sessions.end(), key.session) == m->sessions.end()) {
    return errs::Error::New("no session " + tmux::QuoteName(key.session) + " on this machine");
  }
  Session& s = sessions_[key];
  auto self = std::find_if(s.viewers.begin(), s.viewers.end(),
                           [&](const Viewer& v) { return v.link == &viewer; });
  if (self == s.viewers.end()) {
    s.viewers.push_back({&viewer, cols, rows, ++activity_});
  } else {
    self->cols = cols;
    self->rows = rows;
    self->active = ++activity_;
    self->toldCols = self->toldRows = 0;  // told again, before the replay
  }
  if (!s.attached) {
    // The first viewer (or the first since the bridge came back) sets the size.
    s.driver = &viewer;
    s.cols = cols;
    s.rows = rows;
  } else if (s.driver == nullptr || s.driver == &viewer) {
    s.driver = &viewer;
    sendSize(key, s, *m, cols, rows);
  }
  // The size goes first, so that the page draws the replay at the session's size.
  tellSize(key, s);
  if (m->link != nullptr) replay(key, s, *m);
  return {};
}

errs::Error Hub::CloseView(ViewerLink& viewer, const ViewKey& key) {
  Session* s = viewing(viewer, key);
  if (s == nullptr) return errs::Error::New("that session is not open here");
  leave(key, *s, viewer);
  if (s->viewers.empty()) sessions_.erase(key);
  return {};
}

errs::Error Hub::Input(ViewerLink& viewer, const ViewKey& key, std::string_view bytes) {
  Viewer* self = nullptr;
  Session* s = viewing(viewer, key, &self);
  if (s == nullptr) return errs::Error::New("that session is not open here");
  Machine& m = machines_.at(key.machine);
  if (m.link == nullptr) return errs::Error::New("the machine is offline");
  self->active = ++activity_;
  if (s->driver != &viewer) drive(key, *s, *self);
  while (!bytes.empty()) {
    std::size_t n = std::min(bytes.size(), kInputPiece);
    if (!m.link->ToBridge(
            encode(protocol::TypeInput,
                   protocol::InputPayload{key.session, std::string(bytes.substr(0, n))}))) {
      return errs::Error::New("the machine is not keeping up: input was dropped");
    }
    bytes.remove_prefix(n);
  }
  return {};
}

errs::Error Hub::recordSize(const ViewerLink& viewer, const ViewKey& key, int cols, int rows,
                            Session** session, Viewer** self) {
  if (auto err = checkSize(cols, rows)) return err;
  *session = viewing(viewer, key, self);
  if (*session == nullptr) return errs::Error::New("that session is not open here");
  (*self)->cols = cols;
  (*self)->rows = rows;
  return {};
}

errs::Error Hub::Resize(ViewerLink& viewer, const ViewKey& key, int cols, int rows) {
  Session* s = nullptr;
  Viewer* self = nullptr;
  if (auto err = recordSize(viewer, key, cols, rows, &s, &self)) return err;
  if (s->driver != nullptr && s->driver != &viewer) return {};  // someone else is typing
  drive(key, *s, *self);
  return {};
}

errs::Error Hub::TakeSize(ViewerLink& viewer, const ViewKey& key, int cols, int rows) {
  Session* s = nullptr;
  Viewer* self = nullptr;
  if (auto err = recordSize(viewer, key, cols, rows, &s, &self)) return err;
  self->active = ++activity_;
  drive(key, *s, *self);
  return {};
}

errs::Error Hub::CreateSession(ViewerLink& viewer, const std::string& machineId,
                               std::string_view name, std::string_view command) {
  Machine* m = owned(viewer, machineId);
  if (m == nullptr) return noMachine();
  if (auto err = checkSessionName(name)) return err;
  if (auto err = tmux::CheckNewSessionName(name)) return err;
  if (command.size() > kMaxCommand) return errs::Error::New("the command is too long");
  if (std::any_of(command.begin(), command.end(), [](char c) {
        // Unsigned, because where char is signed the bytes from 0x80 up, as in UTF-8 text, would
        // be negative and count as control characters.
        auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && c != '\t') || u == 0x7f;
      })) {
    return errs::Error::New("the command holds a control character");
  }
  if (m->link == nullptr) return errs::Error::New("the machine is offline");
  if (std::find(m->sessions.begin(), m->sessions.end(), name) != m->sessions.end()) {
    return errs::Error::New("a session " + tmux::QuoteName(name) + " already exists");
  }
  // This only asks the bridge. m->sessions stays as it is until the bridge reports a new list, so
  // success here does not mean that the session exists yet.
  if (!m->link->ToBridge(
          encode(protocol::TypeSessionCreate,
                 protocol::SessionCreatePayload{std::string(name), std::string(command)}))) {
    return errs::Error::New("the machine is not keeping up: try again");
  }
  return {};
}

errs::Error Hub::CloseSession(ViewerLink& viewer, const std::string& machineId,
                              std::string_view name) {
  Machine* m = owned(viewer, machineId);
  if (m == nullptr) return noMachine();
  if (auto err = checkSessionName(name)) return err;
  if (auto err = tmux::CheckTarget(name)) return err;
  if (m->link == nullptr) return errs::Error::New("the machine is offline");
  if (std::find(m->sessions.begin(), m->sessions.end(), name) == m->sessions.end()) {
    return errs::Error::New("no session " + tmux::QuoteName(name) + " on this machine");
  }
  // The views are not ended here but in BridgeSessions, once the bridge's list no longer holds the
  // name.
  if (!m->link->ToBridge(
          encode(protocol::TypeSessionClose, protocol::SessionClosePayload{std::string(name)}))) {
    return errs::Error::New("the machine is not keeping up: try again");
  }
  return {};
}

// PageConn calls this when it has caught up after losing output. The view may have been closed by
// then, which is no error; if the machine is offline, BridgeUp replays the session later.
void Hub::Replay(ViewerLink& viewer, const ViewKey& key) {
  Session* s = viewing(viewer, key);
  if (s == nullptr) return;
  Machine& m = machines_.at(key.machine);
  if (m.link != nullptr) replay(key, *s, m);
}

// Brings machines_ in line with a complete list: a machine that is not in it is removed. The
// owners affected are gathered in a set and served at the end, so each gets one push, with the
// final state.
void Hub::Catalog(const std::vector<MachineRecord>& machines) {
  std::set<std::string> owners;
  std::set<std::string> seen;
  for (const MachineRecord& r : machines) {
    seen.insert(r.id);
    auto [it, added] = machines_.try_emplace(r.id);
    Machine& m = it->second;
    if (!added && m.record.owner != r.owner) {
      // Uses the old owner, so it must come before m.record.owner is assigned below. Ending the
      // views stops the output to pages that opened them under that owner.
      machinesByOwner_[m.record.owner].erase(r.id);
      owners.insert(m.record.owner);
      endViews(r.id, nullptr, "the machine changed hands");
    }
    if (added || m.record.name != r.name || m.record.owner != r.owner) owners.insert(r.owner);
    machinesByOwner_[r.owner].insert(r.id);
    m.record.id = r.id;
    m.record.name = r.name;
    m.record.owner = r.owner;
    // The time only moves forward, because BridgeUp and BridgeDown may have set a later one than
    // the list holds: with 200 here and 150 in the list, 200 stays.
    if (!m.record.lastSeen || (r.lastSeen && *r.lastSeen > *m.record.lastSeen)) {
      m.record.lastSeen = r.lastSeen;
    }
  }
  for (auto it = machines_.begin(); it != machines_.end();) {
    if (seen.contains(it->first)) {
      ++it;
      continue;
    }
    Machine& m = it->second;
    owners.insert(m.record.owner);
    machinesByOwner_[m.record.owner].erase(it->first);
    endViews(it->first, nullptr, "the machine was removed");
    // If the link reports BridgeDown after the erase below, it finds no machine and nothing
    // happens.
    if (m.link != nullptr) m.link->Drop("the machine was removed");
    it = machines_.erase(it);
  }
  for (const auto& owner : owners) push(owner);
}

void Hub::GoingAway() {
  for (auto& [id, m] : machines_) {
    if (m.link != nullptr) m.link->GoingAway();
  }
  for (auto& [user, viewers] : viewersByUser_) {
    for (ViewerLink* v : viewers) v->GoingAway();
  }
}

std::size_t Hub::OnlineMachines() const {
  return static_cast<std::size_t>(std::count_if(
      machines_.begin(), machines_.end(), [](const auto& e) { return e.second.link != nullptr; }));
}

std::size_t Hub::OpenViews() const {
  std::size_t n = 0;
  for (const auto& [key, s] : sessions_) n += s.viewers.size();
  return n;
}

Hub::Machine* Hub::owned(const ViewerLink& viewer, const std::string& machineId) {
  auto it = machines_.find(machineId);
  if (it == machines_.end() || it->second.record.owner != viewer.User()) return nullptr;
  return &it->second;
}

// Finds a session only if this page is among its viewers; null covers both an unknown session and
// one that others view. *self points into the viewers vector, so it must not be used after viewers
// are added or removed.
Hub::Session* Hub::viewing(const ViewerLink& viewer, const ViewKey& key, Viewer** self) {
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return nullptr;
  for (Viewer& v : it->second.viewers) {
    if (v.link == &viewer) {
      if (self != nullptr) *self = &v;
      return &it->second;
    }
  }
  return nullptr;
}

void Hub::replay(const ViewKey& key, Session& s, Machine& m) {
  // The resets go out before the attach, so that each page clears its screen ahead of the replayed
  // output. The attach serves the whole session, so one page's replay resets the other viewers
  // too.
  for (const Viewer& v : s.viewers) v.link->Reset(key);
  protocol::AttachPayload attach{m.record.id, key.session, 0, 0};
  // Only an attach for a detached session names a size; a repeated one goes out with 0 by 0.
  if (!s.attached) {
    attach.Cols = s.cols;
    attach.Rows = s.rows;
  }
  m.link->AttachToBridge(key.session, encode(protocol::TypeAttach, attach));
  s.attached = true;
}

void Hub::sendSize(const ViewKey& key, Session& s, Machine& m, int cols, int rows) {
  if (cols == s.cols && rows == s.rows) return;
  s.cols = cols;
  s.rows = rows;
  if (m.link == nullptr || !s.attached) return;  // the next attach carries it
  // A resize that finds no room is not lost: the next one, or the next attach, carries the size.
  m.link->ToBridge(encode(protocol::TypeResize, protocol::ResizePayload{key.session, cols, rows}));
}

void Hub::drive(const ViewKey& key, Session& s, Viewer& v) {
  s.driver = v.link;
  sendSize(key, s, machines_.at(key.machine), v.cols, v.rows);
  tellSize(key, s);
}

void Hub::leave(const ViewKey& key, Session& s, const ViewerLink& viewer) {
  std::erase_if(s.viewers, [&](const Viewer& v) { return v.link == &viewer; });
  if (s.driver != &viewer) return;
  s.driver = nullptr;
  auto next =
      std::max_element(s.viewers.begin(), s.viewers.end(),
                       [](const Viewer& a, const Viewer& b) { return a.active < b.active; });
  if (next != s.viewers.end()) drive(key, s, *next);
}

void Hub::tellSize(const ViewKey& key, Session& s) {
  for (Viewer& v : s.viewers) {
    bool yours = v.link == s.driver;
    if (v.toldCols == s.cols && v.toldRows == s.rows && v.toldYours == yours) continue;
    v.toldCols = s.cols;
    v.toldRows = s.rows;
    v.toldYours = yours;
    v.link->Size(key, s.cols, s.rows, yours);
  }
}

void Hub::push(const std::string& owner, bool now) {
  if (!viewersByUser_.contains(owner)) return;
  if (!later_) return send(owner);
  auto [it, first] = pausing_.try_emplace(owner, false);
  if (!first && !now) {
    it->second = true;  // goes out when the pause is over
    return;
  }
  it->second = false;
  send(owner);
  if (!first) return;  // the pause under way goes on
  later_([this, alive = std::weak_ptr<char>(alive_), owner] {
    if (alive.lock()) pauseOver(owner);
  });
}

void Hub::pauseOver(const std::string& owner) {
  auto it = pausing_.find(owner);
  if (it == pausing_.end()) return;
  if (!it->second) {
    pausing_.erase(it);
    return;
  }
  // Changed during the pause: the list now, and another pause for what comes next.
  it->second = false;
  send(owner);
  later_([this, alive = std::weak_ptr<char>(alive_), owner] {
    if (alive.lock()) pauseOver(owner);
  });
}

void Hub::send(const std::string& owner) {
  auto it = viewersByUser_.find(owner);
  if (it == viewersByUser_.end()) return;
  auto list = machinesOf(owner);
  for (ViewerLink* v : it->second) v->Machines(list);
}

std::vector<MachineView> Hub::machinesOf(const std::string& owner) const {
  std::vector<MachineView> out;
  auto ids = machinesByOwner_.find(owner);
  if (ids == machinesByOwner_.end()) return out;
  for (const auto& id : ids->second) {
    // An id is in the owner index only while machines_ holds it, so at() does not throw.
    const Machine& m = machines_.at(id);
    MachineView v;
    v.id = id;
    v.name = m.record.name;
    v.online = m.link != nullptr;
    // These come from the last hello and outlive the connection, so an offline machine still shows
    // them.
    v.hostname = m.hostname;
    v.os = m.os;
    v.version = m.version;
    v.lastSeen = m.record.lastSeen;
    if (v.online) v.sessions = m.sessions;
    out.push_back(std::move(v));
  }
  std::sort(out.begin(), out.end(),
            [](const MachineView& a, const MachineView& b) { return a.name < b.name; });
  return out;
}

void Hub::endViews(const std::string& machineId, const std::set<std::string>* keep,
                   std::string_view reason) {
  // Relies on ViewKey sorting by machine first: the empty name sorts before any other, so the
  // search lands on the machine's first view and the loop ends at the next machine. A null keep
  // ends them all.
  for (auto it = sessions_.lower_bound(ViewKey{machineId, ""});
       it != sessions_.end() && it->first.machine == machineId;) {
    if (keep != nullptr && keep->contains(it->first.session)) {
      ++it;
      continue;
    }
    // Told before the erase, because the key passed by reference lives in the entry.
    for (const Viewer& v : it->second.viewers) v.link->Ended(it->first, reason);
    it = sessions_.erase(it);
  }
}

}  // namespace hub
