/*
 * Probes a list of names with a limited number of threads at once and keeps the delays for reading
 * as JSON. Begin opens a round and returns its generation number, which the caller hands to Run
 * and then to End, since Run does not close the round itself. A new round or Cancel raises the
 * number, and whatever still carries the old one is ignored. mu_ guards the state the threads
 * share.
 */
#include "desktop/helperdelay.h"

#include "base/json_out.h"
#include "base/text.h"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <set>
#include <thread>

namespace vesk::helperdelay {

namespace {

// With a zero byte between names, {"a,b"} and {"a","b"} give different keys, which a comma would
// not ensure.
std::string joinNul(const std::vector<std::string> &names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += '\0';
    out += names[i];
  }
  return out;
}

}  // namespace

// False means that a round with the same priority list is already running, so no second Run is
// needed. A different list replaces the running round and clears its results.
std::pair<int64_t, bool> Tracker::Begin(const std::vector<std::string> &priority) {
  std::lock_guard lock(mu_);
  const std::string key = joinNul(priority);
  if (running_ && priority_ == key) return {gen_, false};
  ++gen_;
  running_ = true;
  priority_ = key;
  delays_.clear();
  return {gen_, true};
}

// The delays stay, so Load still returns what was measured before.
void Tracker::Cancel() {
  std::lock_guard lock(mu_);
  ++gen_;
  running_ = false;
  priority_.clear();
}

void Tracker::End(int64_t gen) {
  std::lock_guard lock(mu_);
  // Without this test the late end of a replaced round would mark the newer one as stopped.
  if (gen != gen_) return;
  running_ = false;
  priority_.clear();
}

bool Tracker::Stale(int64_t gen) {
  std::lock_guard lock(mu_);
  return gen != gen_;
}

int64_t Tracker::Gen() {
  std::lock_guard lock(mu_);
  return gen_;
}

bool Tracker::Running() {
  std::lock_guard lock(mu_);
  return running_;
}

bool Tracker::Store(const std::string &name, int64_t ms, int64_t gen) {
  std::lock_guard lock(mu_);
  // Test and write share one lock, so a late probe cannot put its value into a newer round.
  if (gen != gen_ || name.empty()) return false;
  delays_[name] = ms;
  return true;
}

std::string Tracker::Load() {
  nlohmann::json j = nlohmann::json::object();
  {
    std::lock_guard lock(mu_);
    for (const auto &[name, ms] : delays_) j[name] = ms;
  }
  try {
    return DumpSorted(j);
  } catch (...) {
    return "{}";
  }
}

// Returns after all started threads are joined, which is why they may hold probe and the local
// slot objects by reference. A slot is taken before a thread is created, so at most kMaxInFlight
// probes run together.
void Tracker::Run(const std::vector<std::string> &names, int64_t gen, const Probe &probe) {
  std::mutex slotMu;
  std::condition_variable slotCv;
  int free = kMaxInFlight;
  std::vector<std::thread> tasks;
  for (const std::string &name : names) {
    if (name.empty()) continue;
    if (Stale(gen)) break;
    {
      std::unique_lock lock(slotMu);
      slotCv.wait(lock, [&] { return free > 0; });
      --free;
    }
    auto giveBack = [&] {
      {
        std::lock_guard lock(slotMu);
        ++free;
      }
      slotCv.notify_one();
    };
    try {
      tasks.emplace_back([this, name, gen, &probe, giveBack] {
        if (!Stale(gen)) {
          int64_t ms = -1;
          // An exception leaving a thread would end the program; a failed probe is stored as -1
          // instead.
          try {
            ms = probe(name);
          } catch (...) {
            ms = -1;
          }
          if (ms < 0) ms = -1;
          Store(name, ms, gen);
        }
        giveBack();
      });
    } catch (...) {
      // No thread was started, so the slot is returned here; the threads already running are still
      // joined.
      giveBack();
      break;
    }
  }
  for (auto &t : tasks) t.join();
}

// A JSON array of strings is taken as it is, so ["a,b","c"] keeps the comma in its first name.
// Anything else, broken JSON included, is split at commas: "a, ,b" gives a and b.
std::vector<std::string> ParsePriorityNames(const std::string &text) {
  const std::string t = TrimSpace(text);
  if (t.empty()) return {};
  if (t[0] == '[') {
    try {
      auto j = nlohmann::json::parse(t);
      if (j.is_array()) {
        std::vector<std::string> out;
        bool allText = true;
        for (const auto &v : j) {
          if (!v.is_string()) {
            allText = false;
            break;
          }
          out.push_back(v.get<std::string>());
        }
        if (allText) return out;
      }
    } catch (...) {
    }
  }
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const auto comma = t.find(',', start);
    std::string part = TrimSpace(t.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!part.empty()) out.push_back(part);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// With members a, b, c and priority c, x, c the result is c, a, b: unknown names and repeats fall
// away, and the rest keep their order.
std::vector<std::string> PrioritizeMembers(const std::vector<std::string> &members,
                                           const std::vector<std::string> &priority) {
  std::set<std::string> isMember;
  for (const auto &m : members) {
    if (!m.empty()) isMember.insert(m);
  }
  std::vector<std::string> out;
  std::set<std::string> listed;
  for (const auto &p : priority) {
    if (isMember.count(p) && listed.insert(p).second) out.push_back(p);
  }
  for (const auto &m : members) {
    if (!m.empty() && listed.insert(m).second) out.push_back(m);
  }
  return out;
}

}  // namespace vesk::helperdelay
