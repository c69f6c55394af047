#pragma once

// The background latency test: generations, results, and a round that probes
// at most ten nodes at a time.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vesk::helperdelay {

inline constexpr int kMaxInFlight = 10;

class Tracker {
 public:
  // A new generation with cleared results, unless a round with the same
  // priority list runs: (generation, whether a round was begun).
  std::pair<int64_t, bool> Begin(const std::vector<std::string> &priority);
  // New generation, not running; the results stay readable.
  void Cancel();
  // The round of that generation ended (only while it is current).
  void End(int64_t gen);
  bool Stale(int64_t gen);
  int64_t Gen();
  bool Running();
  // Keeps the result only while the generation is current and the name not empty.
  bool Store(const std::string &name, int64_t ms, int64_t gen);
  // The results as a compact JSON object in key order; "{}" when none.
  std::string Load();

  // A probe answers milliseconds, negative on failure.
  using Probe = std::function<int64_t(const std::string &name)>;
  // Probes the names in order, ten at a time, until the generation goes stale.
  void Run(const std::vector<std::string> &names, int64_t gen, const Probe &probe);

 private:
  std::mutex mu_;
  int64_t gen_ = 0;
  bool running_ = false;
  std::string priority_;
  std::map<std::string, int64_t> delays_;
};

std::vector<std::string> ParsePriorityNames(const std::string &text);
std::vector<std::string> PrioritizeMembers(const std::vector<std::string> &members,
                                           const std::vector<std::string> &priority);

}  // namespace vesk::helperdelay
