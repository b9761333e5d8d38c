#pragma once

// A file layer for crash tests, in the manner of LevelDB's fault injection
// environment: it records every change file_io makes to the files and
// directories of one tree and builds the trees a power loss after any of those
// changes can leave. The device keeps what was synced (file data by fsync of the
// file, a directory's entries by fsync of that directory) and may keep any part
// of the rest:
//   - unsynced changes of a file kept as a prefix, cut inside a write or not;
//   - unsynced changes kept with an earlier one missing (a hole of old bytes or
//     zeros, or a cut that never happened);
//   - unsynced creations, renames and removals of each directory lost, in any
//     combination, independently of the other directories'.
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

// A directory tree's regular files and subdirectories by path relative to its
// root ("c/graph.lumra"), as a power loss left them.
struct DiskState {
  std::string how;  // the choices that built it, for messages
  std::map<std::string, std::string> files;
  std::set<std::string> dirs;
};

class PowerLossRecorder final : public FileEventRecorder {
 public:
  // Takes the tree under root as it is now as durable and starts recording the
  // changes to it; the entries of the directories in unsynced (paths relative
  // to root) are taken as not yet durable in their parents, as for directories
  // made by someone who never synced the parent.
  explicit PowerLossRecorder(std::string root, std::set<std::string> unsynced = {})
      : root_(std::move(root)), unsynced_dirs_(std::move(unsynced)) {
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
    for (const auto& e : std::filesystem::recursive_directory_iterator(root_)) {
      const std::string rel = std::filesystem::relative(e.path(), root_).string();
      if (e.is_symlink()) continue;
      if (e.is_directory()) {
        initial_dirs_.insert(rel);
      } else if (e.is_regular_file()) {
        std::ifstream in(e.path(), std::ios::binary);
        initial_[rel] = {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      }
    }
    resume();
  }
  ~PowerLossRecorder() override { stop(); }
  PowerLossRecorder(const PowerLossRecorder&) = delete;
  PowerLossRecorder& operator=(const PowerLossRecorder&) = delete;

  void stop() { set_file_event_recorder_for_testing(nullptr); }
  // Records again after stop().
  void resume() { set_file_event_recorder_for_testing(this); }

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
      case FileEvent::Kind::MakeDirectory:
        if (!in_root(e.path, ev.name)) return;
        break;
      case FileEvent::Kind::Rename:
        if (!in_root(e.path, ev.name) || !in_root(e.to, ev.to)) return;
        break;
      case FileEvent::Kind::SyncDirectory:
        if (trimmed(e.path) != root_ && !in_root(e.path, ev.name)) return;
        break;
      case FileEvent::Kind::Write:
        ev.bytes = std::string(e.bytes);
        break;
      default:
        break;
    }
    std::lock_guard lock(mu_);
    events_.push_back(std::move(ev));
  }

  // The events from the first-th on, as bytes another process can add with
  // add_events: a child that dies at a kill point hands its events back this way.
  std::string events_since(size_t first) const {
    std::lock_guard lock(mu_);
    std::string out;
    auto put = [&out](const void* p, size_t n) { out.append(static_cast<const char*>(p), n); };
    auto put_text = [&](const std::string& t) {
      const uint64_t n = t.size();
      put(&n, sizeof n);
      out += t;
    };
    for (size_t k = first; k < events_.size(); ++k) {
      Event e = events_[k];
      fields(e, put, put_text);
    }
    return out;
  }
  void add_events(std::string_view in) {
    auto take = [&in](void* p, size_t n) {
      std::copy_n(in.data(), n, static_cast<char*>(p));
      in.remove_prefix(n);
    };
    auto take_text = [&](std::string& t) {
      uint64_t n;
      take(&n, sizeof n);
      t.assign(in.substr(0, n));
      in.remove_prefix(n);
    };
    std::lock_guard lock(mu_);
    while (!in.empty()) {
      Event e{};
      fields(e, take, take_text);
      events_.push_back(std::move(e));
    }
  }

  // The distinct states a power loss right after the first `events` events can leave.
  std::vector<DiskState> states_after(size_t events) const {
    std::lock_guard lock(mu_);
    const Model m = replay(std::min(events, events_.size()));
    std::vector<DiskState> out;
    std::set<std::pair<std::map<std::string, std::string>, std::set<std::string>>> seen;
    auto emit = [&](const Tree& tree, const std::vector<std::string>& contents, std::string how) {
      DiskState s{std::move(how), {}, tree.dirs};
      for (const auto& [path, inode] : tree.files) s.files[path] = contents[inode];
      if (seen.insert({s.files, s.dirs}).second) out.push_back(std::move(s));
    };
    std::vector<std::string> synced, current;
    for (const Inode& i : m.inodes) {
      synced.push_back(i.durable);
      current.push_back(i.data);
    }
    // Every combination of the names' unsynced changes (in order of the
    // changes), with all data synced only or all of it kept.
    for (const auto& [tree, how] : namespaces(m)) {
      emit(tree, synced, how + ", synced data only");
      emit(tree, current, how + ", all data kept");
    }
    // One file's unsynced writes cut or reordered, the others' synced or kept whole.
    for (const auto& [tree, how] : {std::pair{m.tree(true), std::string("synced names")},
                                    std::pair{m.tree(false), std::string("all names kept")}}) {
      for (const auto& [name, inode] : tree.files) {
        for (const auto& [variant, what] : variants(m.inodes[inode])) {
          for (const bool others_kept : {false, true}) {
            std::vector<std::string> contents = others_kept ? current : synced;
            contents[inode] = variant;
            emit(tree, contents,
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
    std::string name, to;  // paths relative to root; a directory sync of root has an empty name
    uint64_t offset;
    std::string bytes;
    bool truncated;
  };
  // Visits an event's fields in the order events_since writes them.
  template <class Number, class Text>
  static void fields(Event& e, Number&& number, Text&& text) {
    number(&e.kind, sizeof e.kind);
    number(&e.fd, sizeof e.fd);
    number(&e.offset, sizeof e.offset);
    number(&e.truncated, sizeof e.truncated);
    text(e.name);
    text(e.to);
    text(e.bytes);
  }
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
  // What a directory entry names: a file (an inode) or a directory.
  struct Node {
    bool dir;
    int id;
    friend bool operator==(const Node&, const Node&) = default;
  };
  struct DirChange {
    enum Kind : uint8_t { Link, Rename, Unlink } kind;
    std::string name, to;
    Node node;
  };
  using Names = std::map<std::string, Node>;
  struct Directory {
    Names names, durable;
    std::vector<DirChange> pending;  // the changes since its last fsync, in order
  };
  // The files and directories reachable from root through one choice of names per directory.
  struct Tree {
    std::map<std::string, int> files;
    std::set<std::string> dirs;
  };
  struct Model {
    std::vector<Inode> inodes;
    std::vector<Directory> dirs;  // dirs[0] is root

    // Every directory's names as synced, or as they are now.
    Tree tree(bool durable) const {
      std::vector<const Names*> pick;
      for (const Directory& d : dirs) pick.push_back(durable ? &d.durable : &d.names);
      return flatten(pick);
    }
    Tree flatten(const std::vector<const Names*>& pick) const {
      Tree t;
      std::vector<std::pair<int, std::string>> todo{{0, ""}};
      std::set<int> visited;
      while (!todo.empty()) {
        auto [dir, prefix] = todo.back();
        todo.pop_back();
        if (!visited.insert(dir).second) continue;
        for (const auto& [name, node] : *pick[dir]) {
          if (node.dir) {
            t.dirs.insert(prefix + name);
            todo.emplace_back(node.id, prefix + name + "/");
          } else {
            t.files[prefix + name] = node.id;
          }
        }
      }
      return t;
    }
    // The directory holding the last component of path, as the names are now.
    Directory* parent_of(const std::string& path, std::string& leaf) {
      int dir = 0;
      size_t begin = 0;
      for (size_t slash; (slash = path.find('/', begin)) != std::string::npos; begin = slash + 1) {
        auto it = dirs[dir].names.find(path.substr(begin, slash - begin));
        if (it == dirs[dir].names.end() || !it->second.dir) return nullptr;
        dir = it->second.id;
      }
      leaf = path.substr(begin);
      return &dirs[dir];
    }
  };

  static std::string trimmed(std::string_view p) {
    std::string s(p);
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
  }

  bool in_root(std::string_view path, std::string& rel) const {
    if (path.size() <= root_.size() + 1 || path.substr(0, root_.size()) != root_ || path[root_.size()] != '/') {
      return false;
    }
    rel = trimmed(path.substr(root_.size() + 1));
    return true;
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
    m.dirs.emplace_back();
    std::string leaf;
    // Parents come before their children in path order.
    for (const std::string& rel : initial_dirs_) {
      if (Directory* parent = m.parent_of(rel, leaf)) {
        const Node node{true, static_cast<int>(m.dirs.size())};
        parent->names[leaf] = node;
        m.dirs.emplace_back();
      }
    }
    for (const auto& [rel, bytes] : initial_) {
      if (Directory* parent = m.parent_of(rel, leaf)) {
        parent->names[leaf] = Node{false, static_cast<int>(m.inodes.size())};
        m.inodes.push_back(Inode{bytes, bytes, {}});
      }
    }
    for (Directory& d : m.dirs) d.durable = d.names;
    for (const std::string& rel : unsynced_dirs_) {
      Directory* parent = m.parent_of(rel, leaf);
      auto it = parent ? parent->names.find(leaf) : Names::iterator();
      if (parent == nullptr || it == parent->names.end() || !it->second.dir) continue;
      parent->durable.erase(leaf);
      parent->pending.push_back({DirChange::Link, leaf, {}, it->second});
    }
    std::unordered_map<int, int> fds;
    for (size_t k = 0; k < events; ++k) {
      const Event& e = events_[k];
      switch (e.kind) {
        case FileEvent::Kind::Open: {
          Directory* d = m.parent_of(e.name, leaf);
          if (d == nullptr) break;
          auto it = d->names.find(leaf);
          int inode;
          if (it == d->names.end()) {
            inode = static_cast<int>(m.inodes.size());
            m.inodes.emplace_back();
            d->names[leaf] = Node{false, inode};
            d->pending.push_back({DirChange::Link, leaf, {}, Node{false, inode}});
          } else if (!it->second.dir) {
            inode = it->second.id;
          } else {
            break;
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
          std::string to_leaf;
          Directory* from = m.parent_of(e.name, leaf);
          Directory* to = m.parent_of(e.to, to_leaf);
          if (from == nullptr || to == nullptr) break;
          auto it = from->names.find(leaf);
          if (it == from->names.end()) break;
          const Node node = it->second;
          from->names.erase(it);
          to->names[to_leaf] = node;
          if (from == to) {
            from->pending.push_back({DirChange::Rename, leaf, to_leaf, node});
          } else {
            from->pending.push_back({DirChange::Unlink, leaf, {}, node});
            to->pending.push_back({DirChange::Link, to_leaf, {}, node});
          }
          break;
        }
        case FileEvent::Kind::Remove: {
          Directory* d = m.parent_of(e.name, leaf);
          if (d == nullptr) break;
          auto it = d->names.find(leaf);
          if (it == d->names.end()) break;
          d->pending.push_back({DirChange::Unlink, leaf, {}, it->second});
          d->names.erase(it);
          break;
        }
        case FileEvent::Kind::SyncDirectory: {
          Directory* d = &m.dirs[0];
          if (!e.name.empty()) {
            Directory* parent = m.parent_of(e.name, leaf);
            auto it = parent ? parent->names.find(leaf) : Names::iterator();
            if (parent == nullptr || it == parent->names.end() || !it->second.dir) break;
            d = &m.dirs[it->second.id];
          }
          d->durable = d->names;
          d->pending.clear();
          break;
        }
        case FileEvent::Kind::MakeDirectory: {
          Directory* d = m.parent_of(e.name, leaf);
          if (d == nullptr || d->names.count(leaf)) break;
          const Node node{true, static_cast<int>(m.dirs.size())};
          d->names[leaf] = node;
          d->pending.push_back({DirChange::Link, leaf, {}, node});
          m.dirs.emplace_back();  // d is not used after this
          break;
        }
      }
    }
    return m;
  }

  // One directory's synced names with each subset of its unsynced changes
  // applied in order (only prefixes when there are many); a change whose source
  // is gone is skipped.
  static std::vector<std::pair<Names, std::string>> namings(const Directory& d) {
    std::vector<std::pair<Names, std::string>> out;
    const size_t n = d.pending.size();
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
      Names names = d.durable;
      std::string how;
      for (size_t i = 0; i < n; ++i) {
        const DirChange& c = d.pending[i];
        const char* kind = c.kind == DirChange::Link ? " +" : c.kind == DirChange::Rename ? " mv " : " -";
        if (!p[i]) continue;
        how += kind + c.name + (c.kind == DirChange::Rename ? ">" + c.to : "");
        switch (c.kind) {
          case DirChange::Link:
            names[c.name] = c.node;
            break;
          case DirChange::Rename:
            if (auto it = names.find(c.name); it != names.end() && it->second == c.node) {
              names.erase(it);
              names[c.to] = c.node;
            }
            break;
          case DirChange::Unlink:
            if (auto it = names.find(c.name); it != names.end() && it->second == c.node) names.erase(it);
            break;
        }
      }
      out.emplace_back(std::move(names), std::move(how));
    }
    return out;
  }

  // Every combination of the directories' namings, as the trees they make.
  static std::vector<std::pair<Tree, std::string>> namespaces(const Model& m) {
    std::vector<std::vector<std::pair<Names, std::string>>> options;
    for (const Directory& d : m.dirs) options.push_back(namings(d));
    std::vector<std::pair<Tree, std::string>> out;
    std::vector<size_t> at(m.dirs.size(), 0);
    for (;;) {
      std::vector<const Names*> pick;
      std::string how = "names:";
      for (size_t d = 0; d < m.dirs.size(); ++d) {
        pick.push_back(&options[d][at[d]].first);
        const std::string& changes = options[d][at[d]].second;
        if (d == 0) {
          how += changes;
        } else if (!changes.empty()) {
          how += "; in directory " + std::to_string(d) + ":" + changes;
        }
      }
      out.emplace_back(m.flatten(pick), std::move(how));
      size_t d = 0;
      while (d < at.size() && ++at[d] == options[d].size()) at[d++] = 0;
      if (d == at.size()) break;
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
    // A later change kept while an earlier one was not. A missing write's bytes
    // keep their synced contents, or read as zeros where a later write extended
    // the file past them; a missing cut leaves the bytes a later write did not
    // cover as they were.
    if (i.pending.size() >= 2) {
      for (size_t skip = 0; skip + 1 < i.pending.size(); ++skip) {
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
  std::set<std::string> unsynced_dirs_;
  std::set<std::string> initial_dirs_;
  std::map<std::string, std::string> initial_;
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

// Makes dir hold exactly state's directories and files.
inline void materialise(const DiskState& state, const std::string& dir) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  for (const std::string& sub : state.dirs) std::filesystem::create_directories(dir + "/" + sub);
  for (const auto& [name, bytes] : state.files) {
    std::ofstream(dir + "/" + name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
}

}  // namespace lumra::power_loss
