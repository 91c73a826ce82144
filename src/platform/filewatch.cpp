#include "platform/filewatch.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

namespace zolt::platform::filewatch {
namespace {

// A leaf folder reports every change inside it; a folder above it only changes
// of the one entry on the way down (and of itself).
constexpr uint32_t kLeafMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE |
                               IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr uint32_t kPathMask =
    IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;

struct Interest {
  bool leaf = false;
  std::set<std::string> names;  // entries on a watched path
};

struct State {
  std::mutex mu;
  int fd = -1;
  uint64_t counter = 1;
  std::unordered_map<std::string, bool> folders;  // folders as asked, fully watched
  std::unordered_map<int, Interest> watches;      // by watch descriptor
  std::set<int> dropped;                          // removed here; their IN_IGNORED is still to come
};

// The shared look of this thread (see BeginSharedLook).
thread_local bool t_looking = false;
thread_local uint64_t t_look = 0;

State& TheState() {
  static State* s = [] {
    auto* st = new State;  // never destroyed: used until the process ends
    st->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    return st;
  }();
  return *s;
}

// "/a/b/c" -> {"/", "a"}, {"/a", "b"}, {"/a/b", "c"}: each folder on the path
// and the entry inside it that leads down.
std::vector<std::pair<std::string, std::string>> Steps(const std::string& absolute) {
  std::vector<std::pair<std::string, std::string>> steps;
  std::string parent = "/";
  size_t i = 0;
  while (i < absolute.size()) {
    size_t j = absolute.find('/', i);
    if (j == std::string::npos) j = absolute.size();
    std::string name = absolute.substr(i, j - i);
    i = j + 1;
    if (name.empty() || name == ".") continue;
    steps.emplace_back(parent, name);
    parent = parent == "/" ? "/" + name : parent + "/" + name;
  }
  steps.emplace_back(parent, "");  // the folder itself
  return steps;
}

std::string Absolute(const std::string& folder) {
  if (!folder.empty() && folder[0] == '/') return folder;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return {};
  return std::string(cwd) + "/" + folder;
}

// inotify sees only changes made through this machine's kernel: a folder on a
// network or user-space file system can be changed by others unseen, so it is
// never trusted to be unchanged.
bool LocalFileSystem(const std::string& folder) {
  struct statfs fs {};
  if (::statfs(folder.c_str(), &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x65735546:  // FUSE
    case 0x00C36400:  // Ceph
    case 0x5346414F:  // AFS
    case 0x01021997:  // 9P
    case 0x47504653:  // GPFS
    case 0x0BD00BD0:  // Lustre
      return false;
    default: return true;
  }
}

bool AddChain(State& s, const std::string& absolute) {
  auto steps = Steps(absolute);
  for (size_t k = 0; k < steps.size(); ++k) {
    const bool leaf = k + 1 == steps.size();
    int wd = ::inotify_add_watch(s.fd, steps[k].first.c_str(), (leaf ? kLeafMask : kPathMask) | IN_MASK_ADD);
    if (wd < 0) return false;
    Interest& in = s.watches[wd];
    in.leaf = in.leaf || leaf;
    if (!leaf) in.names.insert(steps[k].second);
  }
  return true;
}

enum class Kind {
  None,     // an entry beside the path in a folder above
  Content,  // something inside a watched folder changed
  Path,     // what a watched path leads to may have changed
};

Kind Classify(const State& s, const inotify_event& e) {
  if (s.dropped.count(e.wd) > 0) return Kind::None;  // given up here; its last events mean nothing
  if (e.mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) return Kind::Path;
  auto it = s.watches.find(e.wd);
  if (it == s.watches.end()) return Kind::Path;
  if (e.len > 0 && it->second.names.count(e.name) > 0) return Kind::Path;
  return it->second.leaf ? Kind::Content : Kind::None;
}

// A path may now lead to another folder (or none), or events were lost: every
// watch is given up (a folder moved away would otherwise stay watched for
// good) and the folders in use are watched again on their next use.
void DropAll(State& s) {
  for (const auto& [wd, interest] : s.watches)
    if (::inotify_rm_watch(s.fd, wd) == 0) s.dropped.insert(wd);
  s.watches.clear();
  s.folders.clear();
  ++s.counter;  // no stamp taken while they were watched stays current
}

// Reads every queued event; called with the mutex held.
void Drain(State& s) {
  alignas(inotify_event) char buf[8192];
  bool path_changed = false;
  for (;;) {
    ssize_t n = ::read(s.fd, buf, sizeof buf);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    for (ssize_t off = 0; off < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
      Kind kind = Classify(s, *e);
      if (kind != Kind::None) ++s.counter;
      if (e->mask & IN_IGNORED) {
        s.watches.erase(e->wd);
        s.dropped.erase(e->wd);
      }
      path_changed = path_changed || kind == Kind::Path;
      off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  if (path_changed) DropAll(s);
}

}  // namespace

uint64_t Stamp(const std::string& folder) {
  State& s = TheState();
  if (s.fd < 0) return 0;
  std::lock_guard<std::mutex> lock(s.mu);
  Drain(s);  // a watch that just went away must not count as in place
  auto it = s.folders.find(folder);
  if (it == s.folders.end()) {
    if (s.folders.size() >= 4096) DropAll(s);  // bound the watches of folders no longer asked for
    const std::string lexical = Absolute(folder);
    bool ok = !lexical.empty() && LocalFileSystem(lexical) && AddChain(s, lexical);
    // A symbolic link on the way leads elsewhere: watch where it resolves too.
    char resolved[PATH_MAX];
    if (ok && ::realpath(folder.c_str(), resolved) != nullptr && lexical != resolved) ok = AddChain(s, resolved);
    if (!ok) return 0;  // tried again next time (the folder may appear)
    it = s.folders.emplace(folder, true).first;
  }
  return s.counter;
}

uint64_t Current() {
  if (t_looking) return t_look;
  State& s = TheState();
  if (s.fd < 0) return 0;
  std::lock_guard<std::mutex> lock(s.mu);
  Drain(s);
  return s.counter;
}

void BeginSharedLook() {
  t_looking = false;
  t_look = Current();
  t_looking = true;
}

void EndSharedLook() { t_looking = false; }

size_t WatchesInPlace() {
  State& s = TheState();
  if (s.fd < 0) return 0;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    Drain(s);
  }
  // The kernel's own list: one "inotify wd:" line per watch.
  FILE* f = std::fopen(("/proc/self/fdinfo/" + std::to_string(s.fd)).c_str(), "r");
  if (f == nullptr) return 0;
  size_t count = 0;
  char line[512];
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::strncmp(line, "inotify wd:", 11) == 0) ++count;
  std::fclose(f);
  return count;
}

bool Unchanged(uint64_t stamp) { return stamp != 0 && stamp == Current(); }

}  // namespace zolt::platform::filewatch
