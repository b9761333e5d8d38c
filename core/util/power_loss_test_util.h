#pragma once

// A file layer for crash tests, in the manner of LevelDB's fault injection
// environment: it records every change file_io makes to the files of one
// directory and builds the directories a power loss after any of those changes
// can leave. The device keeps what was synced (file data by fsync of the file,
// names by fsync of the directory) and may keep any part of the rest:
//   - unsynced writes of a file kept as a prefix, cut inside a write or not;
//   - unsynced writes kept with an earlier one missing (a hole of old bytes or zeros);
//   - unsynced creations, renames and removals lost, in any combination.
// Not thread-safe: the recorded workload runs its file operations on one thread
// at a time.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/util/file_io.h"

namespace lumra::power_loss {

// A directory's regular files by name, as a power loss left them.
struct DiskState {
  std::string how;  // the choices that built it, for messages
  std::map<std::string, std::string> files;
};

class PowerLossRecorder final : public FileEventRecorder {
 public:
  // Takes root's regular files as they are now as durable and starts recording
  // the changes to files directly inside root.
  explicit PowerLossRecorder(std::string root) : root_(std::move(root)) {
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
    for (const auto& e : std::filesystem::directory_iterator(root_)) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      initial_[e.path().filename().string()] = {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    set_file_event_recorder_for_testing(this);
  }
  ~PowerLossRecorder() override { stop(); }
  PowerLossRecorder(const PowerLossRecorder&) = delete;
  PowerLossRecorder& operator=(const PowerLossRecorder&) = delete;

  void stop() { set_file_event_recorder_for_testing(nullptr); }

  // Events recorded so far; a power loss can strike after any prefix of them.
  size_t event_count() const {
    std::lock_guard lock(mu_);
    return events_.size();
  }

  void record(const FileEvent& e) override {
    Event ev{e.kind, e.fd, {}, {}, e.offset, {}, e.truncated};
    switch (e.kind) {
      case FileEvent::Kind::Open:
      case FileEvent::Kind::Remove:
        if (!name_in_root(e.path, ev.name)) return;
        break;
      case FileEvent::Kind::Rename:
        if (!name_in_root(e.path, ev.name) || !name_in_root(e.to, ev.to)) return;
        break;
      case FileEvent::Kind::SyncDirectory:
        if (trimmed(e.path) != root_) return;
        break;
      case FileEvent::Kind::MakeDirectory:
        return;
      case FileEvent::Kind::Write:
        ev.bytes = std::string(e.bytes);
        break;
      default:
        break;
    }
    std::lock_guard lock(mu_);
    events_.push_back(std::move(ev));
  }

  // The distinct states a power loss right after the first `events` events can leave.
  std::vector<DiskState> states_after(size_t events) const {
    std::lock_guard lock(mu_);
    const Model m = replay(std::min(events, events_.size()));
    std::vector<DiskState> out;
    std::set<std::map<std::string, std::string>> seen;
    auto emit = [&](const std::map<std::string, int>& names, const std::vector<std::string>& contents,
                    std::string how) {
      DiskState s{std::move(how), {}};
      for (const auto& [name, inode] : names) s.files[name] = contents[inode];
      if (seen.insert(s.files).second) out.push_back(std::move(s));
    };
    std::vector<std::string> synced, current;
    for (const Inode& i : m.inodes) {
      synced.push_back(i.durable);
      current.push_back(i.data);
    }
    // Every combination of the names' unsynced changes (in order of the
    // changes), with all data synced only or all of it kept.
    const std::vector<std::pair<std::map<std::string, int>, std::string>> namings = namespaces(m);
    for (const auto& [names, how] : namings) {
      emit(names, synced, how + ", synced data only");
      emit(names, current, how + ", all data kept");
    }
    // One file's unsynced writes cut or reordered, the others' synced or kept whole.
    for (const auto& [names, how] : {std::pair{m.durable_names, std::string("synced names")},
                                     std::pair{m.names, std::string("all names kept")}}) {
      for (const auto& [name, inode] : names) {
        for (const auto& [variant, what] : variants(m.inodes[inode])) {
          for (const bool others_kept : {false, true}) {
            std::vector<std::string> contents = others_kept ? current : synced;
            contents[inode] = variant;
            emit(names, contents,
                 how + ", " + name + " " + what + (others_kept ? ", other data kept" : ", other data synced"));
          }
        }
      }
    }
    return out;
  }

 private:
  struct Event {
    FileEvent::Kind kind;
    int fd;
    std::string name, to;  // names inside root
    uint64_t offset;
    std::string bytes;
    bool truncated;
  };
  // A change to a file's data that no fsync has covered yet.
  struct Change {
    bool truncate;
    uint64_t offset;  // a write's offset, a truncate's length
    std::string bytes;
  };
  struct Inode {
    std::string data, durable;
    std::vector<Change> pending;
  };
  struct DirChange {
    enum Kind : uint8_t { Link, Rename, Unlink } kind;
    std::string name, to;
    int inode;
  };
  struct Model {
    std::vector<Inode> inodes;
    std::map<std::string, int> names, durable_names;
    std::vector<DirChange> pending;
  };

  static std::string trimmed(std::string_view p) {
    std::string s(p);
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
  }

  bool name_in_root(std::string_view path, std::string& name) const {
    if (path.size() <= root_.size() + 1 || path.substr(0, root_.size()) != root_ || path[root_.size()] != '/') {
      return false;
    }
    name = std::string(path.substr(root_.size() + 1));
    return name.find('/') == std::string::npos;
  }

  static void apply(std::string& data, const Change& c) {
    if (c.truncate) {
      data.resize(c.offset);
      return;
    }
    if (data.size() < c.offset + c.bytes.size()) data.resize(c.offset + c.bytes.size());
    std::copy(c.bytes.begin(), c.bytes.end(), data.begin() + static_cast<std::ptrdiff_t>(c.offset));
  }

  Model replay(size_t events) const {
    Model m;
    for (const auto& [name, bytes] : initial_) {
      m.names[name] = static_cast<int>(m.inodes.size());
      m.inodes.push_back(Inode{bytes, bytes, {}});
    }
    m.durable_names = m.names;
    std::unordered_map<int, int> fds;
    for (size_t k = 0; k < events; ++k) {
      const Event& e = events_[k];
      switch (e.kind) {
        case FileEvent::Kind::Open: {
          auto it = m.names.find(e.name);
          int inode;
          if (it == m.names.end()) {
            inode = static_cast<int>(m.inodes.size());
            m.inodes.emplace_back();
            m.names[e.name] = inode;
            m.pending.push_back({DirChange::Link, e.name, {}, inode});
          } else {
            inode = it->second;
          }
          if (e.truncated) {
            const Change c{true, 0, {}};
            apply(m.inodes[inode].data, c);
            m.inodes[inode].pending.push_back(c);
          }
          fds[e.fd] = inode;
          break;
        }
        case FileEvent::Kind::Write:
        case FileEvent::Kind::Truncate: {
          auto it = fds.find(e.fd);
          if (it == fds.end()) break;
          const Change c{e.kind == FileEvent::Kind::Truncate, e.offset, e.bytes};
          apply(m.inodes[it->second].data, c);
          m.inodes[it->second].pending.push_back(c);
          break;
        }
        case FileEvent::Kind::Sync: {
          auto it = fds.find(e.fd);
          if (it == fds.end()) break;
          Inode& i = m.inodes[it->second];
          i.durable = i.data;
          i.pending.clear();
          break;
        }
        case FileEvent::Kind::Close:
          fds.erase(e.fd);
          break;
        case FileEvent::Kind::Rename: {
          auto it = m.names.find(e.name);
          if (it == m.names.end()) break;
          const int inode = it->second;
          m.names.erase(it);
          m.names[e.to] = inode;
          m.pending.push_back({DirChange::Rename, e.name, e.to, inode});
          break;
        }
        case FileEvent::Kind::Remove: {
          auto it = m.names.find(e.name);
          if (it == m.names.end()) break;
          m.pending.push_back({DirChange::Unlink, e.name, {}, it->second});
          m.names.erase(it);
          break;
        }
        case FileEvent::Kind::SyncDirectory:
          m.durable_names = m.names;
          m.pending.clear();
          break;
        case FileEvent::Kind::MakeDirectory:
          break;
      }
    }
    return m;
  }

  // The synced names with each subset of the unsynced changes applied in order
  // (only prefixes when there are many); a change whose source is gone is skipped.
  static std::vector<std::pair<std::map<std::string, int>, std::string>> namespaces(const Model& m) {
    std::vector<std::pair<std::map<std::string, int>, std::string>> out;
    const size_t n = m.pending.size();
    std::vector<std::vector<bool>> picks;
    if (n <= 6) {
      for (uint32_t mask = 0; mask < (1u << n); ++mask) {
        std::vector<bool> p(n);
        for (size_t i = 0; i < n; ++i) p[i] = (mask >> i) & 1;
        picks.push_back(p);
      }
    } else {
      for (size_t len = 0; len <= n; ++len) {
        std::vector<bool> p(n, false);
        std::fill(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(len), true);
        picks.push_back(p);
      }
    }
    for (const std::vector<bool>& p : picks) {
      std::map<std::string, int> names = m.durable_names;
      std::string how = "names:";
      for (size_t i = 0; i < n; ++i) {
        const DirChange& c = m.pending[i];
        const char* kind = c.kind == DirChange::Link ? " +" : c.kind == DirChange::Rename ? " mv " : " -";
        if (!p[i]) continue;
        how += kind + c.name + (c.kind == DirChange::Rename ? ">" + c.to : "");
        switch (c.kind) {
          case DirChange::Link:
            names[c.name] = c.inode;
            break;
          case DirChange::Rename:
            if (auto it = names.find(c.name); it != names.end() && it->second == c.inode) {
              names.erase(it);
              names[c.to] = c.inode;
            }
            break;
          case DirChange::Unlink:
            if (auto it = names.find(c.name); it != names.end() && it->second == c.inode) names.erase(it);
            break;
        }
      }
      out.emplace_back(std::move(names), how);
    }
    return out;
  }

  // The contents a power loss can leave in one file beyond synced-only and whole.
  static std::vector<std::pair<std::string, std::string>> variants(const Inode& i) {
    std::vector<std::pair<std::string, std::string>> out;
    std::string data = i.durable;
    for (size_t j = 0; j < i.pending.size(); ++j) {
      const Change& c = i.pending[j];
      if (!c.truncate) {
        const size_t n = c.bytes.size();
        std::set<size_t> cuts;
        for (size_t q : {size_t{1}, n / 8, n / 4, 3 * n / 8, n / 2, 5 * n / 8, 3 * n / 4, 7 * n / 8, n - 1}) {
          if (q > 0 && q < n) cuts.insert(q);
        }
        for (size_t q : cuts) {
          std::string cut = data;
          apply(cut, Change{false, c.offset, c.bytes.substr(0, q)});
          out.emplace_back(std::move(cut), "kept " + std::to_string(j) + " changes and " + std::to_string(q) +
                                               " bytes of the next");
        }
      }
      apply(data, c);
      out.emplace_back(data, "kept " + std::to_string(j + 1) + " changes");
    }
    // A later write kept while an earlier one was not.
    const bool writes_only =
        std::none_of(i.pending.begin(), i.pending.end(), [](const Change& c) { return c.truncate; });
    if (writes_only && i.pending.size() >= 2) {
      for (size_t skip = 0; skip + 1 < i.pending.size(); ++skip) {
        // The missing write's bytes keep their synced contents, or read as zeros
        // where a later write extended the file past them.
        std::string d = i.durable;
        for (size_t j = 0; j < i.pending.size(); ++j) {
          if (j != skip) apply(d, i.pending[j]);
        }
        out.emplace_back(std::move(d), "lost change " + std::to_string(skip) + " of " +
                                           std::to_string(i.pending.size()));
      }
    }
    return out;
  }

  std::string root_;
  std::map<std::string, std::string> initial_;
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

// Makes dir hold exactly state's files.
inline void materialise(const DiskState& state, const std::string& dir) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  for (const auto& [name, bytes] : state.files) {
    std::ofstream(dir + "/" + name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
}

}  // namespace lumra::power_loss
