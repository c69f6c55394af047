// geo-lists: the steps of scripts/collect-geo.sh that want more than a shell.
//
//   geo-lists ranges CC FILE...          rows "first,last,country" (inclusive ranges, IPv4 or
//                                        IPv6); the rows of country CC as the fewest prefixes
//   geo-lists prefixes FILE...           lines "address/length" ('#' starts a comment); the
//                                        union as the fewest prefixes
//   geo-lists domains OUTDIR NAME=FILE... domain-suffix lists in rule order ('#' starts a
//                                        comment); each written sorted to OUTDIR/NAME once
//                                        no list has a fault
//
// Prefixes go to standard output, one a line, IPv4 before IPv6, each by
// address. Any fault is reported as FILE:LINE (or LIST: entry) on standard
// error with exit status 1, and then nothing is written.
#include "geo_lists.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Line {
  int number;
  std::string text;
};

std::string trim(std::string s) {
  const char *ws = " \t\r";
  s.erase(0, s.find_first_not_of(ws));
  s.erase(s.find_last_not_of(ws) + 1);
  return s;
}

// The lines of a file without comments and blanks; false when it cannot be read.
bool readLines(const std::string &path, bool comments, std::vector<Line> &out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string s;
  for (int n = 1; std::getline(in, s); ++n) {
    if (comments) s = s.substr(0, s.find('#'));
    s = trim(s);
    if (!s.empty()) out.push_back({n, s});
  }
  return !in.bad();
}

int usage() {
  std::cerr << "usage: geo-lists ranges CC FILE... | geo-lists prefixes FILE... | "
               "geo-lists domains OUTDIR NAME=FILE...\n";
  return 2;
}

int printPrefixes(const std::vector<geo::Range> &ranges) {
  std::string out;
  for (const geo::Prefix &p : geo::toPrefixes(ranges)) out += geo::formatPrefix(p) + '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int ranges(const std::string &country, const std::vector<std::string> &files) {
  std::vector<geo::Range> ranges;
  std::vector<std::string> faults;
  for (const std::string &file : files) {
    std::vector<Line> lines;
    if (!readLines(file, false, lines)) {
      faults.push_back(file + ": cannot be read");
      continue;
    }
    for (const Line &l : lines) {
      const std::string at = file + ':' + std::to_string(l.number) + ": ";
      std::vector<std::string> fields;
      std::stringstream row(l.text);
      for (std::string f; std::getline(row, f, ',');) fields.push_back(trim(f));
      if (fields.size() != 3) {
        faults.push_back(at + "not three fields");
        continue;
      }
      const auto first = geo::parseAddress(fields[0]), last = geo::parseAddress(fields[1]);
      if (!first || !last) {
        faults.push_back(at + "not an address");
        continue;
      }
      if (first->family != last->family || first->value > last->value) {
        faults.push_back(at + "not a range");
        continue;
      }
      if (fields[2] == country) ranges.push_back({first->family, first->value, last->value});
    }
  }
  for (const std::string &f : faults) std::cerr << f << '\n';
  if (!faults.empty()) return 1;
  if (ranges.empty()) {
    std::cerr << "no range of " << country << '\n';
    return 1;
  }
  return printPrefixes(ranges);
}

int prefixes(const std::vector<std::string> &files) {
  std::vector<geo::Range> ranges;
  std::vector<std::string> faults;
  for (const std::string &file : files) {
    std::vector<Line> lines;
    if (!readLines(file, true, lines)) {
      faults.push_back(file + ": cannot be read");
      continue;
    }
    for (const Line &l : lines) {
      std::string why;
      if (const auto p = geo::parsePrefix(l.text, &why)) ranges.push_back(geo::rangeOf(*p));
      else faults.push_back(file + ':' + std::to_string(l.number) + ": " + l.text + ": " + why);
    }
  }
  for (const std::string &f : faults) std::cerr << f << '\n';
  return faults.empty() ? printPrefixes(ranges) : 1;
}

int domains(const std::string &outDir, const std::vector<std::string> &specs) {
  std::vector<geo::DomainList> lists;
  for (const std::string &spec : specs) {
    const size_t eq = spec.find('=');
    if (eq == std::string::npos || eq == 0) return usage();
    std::vector<Line> lines;
    if (!readLines(spec.substr(eq + 1), true, lines)) {
      std::cerr << spec.substr(eq + 1) << ": cannot be read\n";
      return 1;
    }
    geo::DomainList list{spec.substr(0, eq), {}};
    for (const Line &l : lines) list.entries.push_back(l.text);
    lists.push_back(std::move(list));
  }
  std::vector<std::string> faults = geo::domainListFaults(lists);
  for (const geo::DomainList &list : lists)
    if (list.entries.empty()) faults.push_back(list.name + ": empty");
  for (const std::string &f : faults) std::cerr << f << '\n';
  if (!faults.empty()) return 1;
  for (geo::DomainList &list : lists) {
    std::sort(list.entries.begin(), list.entries.end());
    std::ofstream out(outDir + '/' + list.name, std::ios::binary | std::ios::trunc);
    for (const std::string &e : list.entries) out << e << '\n';
    if (!out.flush()) {
      std::cerr << outDir << '/' << list.name << ": cannot be written\n";
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 3 && args[0] == "ranges") return ranges(args[1], {args.begin() + 2, args.end()});
  if (args.size() >= 2 && args[0] == "prefixes") return prefixes({args.begin() + 1, args.end()});
  if (args.size() >= 3 && args[0] == "domains") return domains(args[1], {args.begin() + 2, args.end()});
  return usage();
}
