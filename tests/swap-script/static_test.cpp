// What no run on Linux can show: the script must keep to bash 3.2 and BSD tools, its marked
// block must hold the Mac's paths and timings, and the app must carry the file as it is.
#include "update/mac_swap_script.h"

#include "swap_kit.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

namespace {

// One forbidden construct: the pattern is searched for anywhere in a single line, and why becomes
// the middle part of the reported violation.
struct Rule {
  std::regex pattern;
  std::string why;
};

// Constructs that bash 3.2 (macOS's /bin/bash) or the BSD tools do not accept.
const std::vector<Rule> &rules() {
  // Static, so the expressions are compiled on the first call and then shared by every line and
  // snippet. A new rule needs a snippet in RejectsEachConstruct too, or nothing shows that its
  // pattern matches.
  static const std::vector<Rule> r = {
      {std::regex(R"(\b(declare|local|typeset)\s+-[a-zA-Z]*A)"), "associative arrays are bash 4"},
      {std::regex(R"(\b(declare|local|typeset)\s+-[a-zA-Z]*[ng]\b)"), "namerefs and declare -g are bash 4.2+"},
      {std::regex(R"(\b(mapfile|readarray|coproc)\b)"), "mapfile, readarray and coproc are bash 4"},
      {std::regex(R"(\$\{[#!]?[A-Za-z_][A-Za-z0-9_]*(\[[^\]]*\])?(\^\^?|,,?)[^}]*\})"), "case conversion is bash 4"},
      {std::regex(R"(\$\{[^}]*@[QEPAaKkUuL]\})"), "${x@Q} transformations are bash 4.4"},
      {std::regex(R"(\$\{[A-Za-z_][A-Za-z0-9_]*\[-[0-9])"), "negative subscripts are bash 4.3"},
      {std::regex(R"(\$\{[A-Za-z_][A-Za-z0-9_]*:[^}:]*:-[0-9])"), "a negative substring length is bash 4.2"},
      {std::regex(R"(\|&)"), "|& is bash 4"},
      {std::regex(R"(&>>)"), "&>> is bash 4"},
      {std::regex(R"(;;&|;&\s*($|#))"), "case fall-through is bash 4"},
      {std::regex(R"(\bwait\s+-n\b)"), "wait -n is bash 4.3"},
      {std::regex(R"(\b(EPOCHSECONDS|EPOCHREALTIME|BASHPID)\b)"), "EPOCHSECONDS and BASHPID are bash 4/5"},
      {std::regex(R"(%\([^)]*\)T)"), "printf %(...)T is bash 4.2"},
      {std::regex(R"(\{[A-Za-z_][A-Za-z0-9_]*\}[<>])"), "{fd}> allocation is bash 4.1"},
      {std::regex(R"((\btest|\[\[?)\s+-v\s)"), "test -v is bash 4.2"},
      {std::regex(R"(\bshopt\s+-s\s+.*\b(globstar|lastpipe|autocd|direxpand|dirspell|checkjobs|globasciiranges)\b)"),
       "this shell option is bash 4+"},
      {std::regex(R"(\{[0-9]+\.\.[0-9]+\.\.-?[0-9]+\}|\{0[0-9]+\.\.[0-9]+\})"), "stepped or padded ranges are bash 4"},
      {std::regex(R"(=~)"), "=~ quoting differs across bash 3.x: use case or grep"},
      {std::regex(R"(\bset\s+(-[a-zA-Z]*u|-o\s+nounset))"), "empty arrays fail under set -u in bash 3.2"},
      {std::regex(R"(\bsed\s+(-[a-zA-Z]*[ir]\b|--))"), "sed -i, -r and long options are GNU"},
      {std::regex(R"(\bgrep\s+(-[a-zA-Z]*P|--))"), "grep -P and long options are GNU"},
      {std::regex(R"(\breadlink\s+-[a-zA-Z]*[fem])"), "readlink -f is GNU"},
      {std::regex(R"(\bstat\s+(-c|--))"), "stat -c is GNU; BSD has stat -f"},
      {std::regex(R"(\bdate\s+(-d|--))"), "date -d is GNU"},
      {std::regex(R"(\b(mv|cp|ln)\s+(-[a-zA-Z]*T|--(no-target|target)))"), "-T is GNU"},
      {std::regex(R"(\bfind\b.*\s-(printf|regextype|readable)\b)"), "GNU find's primaries"},
      {std::regex(R"(\bxargs\s+-[a-zA-Z]*r)"), "xargs -r is GNU"},
      {std::regex(R"(\bmktemp\s+.*(--|-p\b))"), "mktemp's GNU options"},
  };
  return r;
}

// The lines that break a rule, with the reason; comment lines are left out.
std::vector<std::string> violations(const std::string &script) {
  std::vector<std::string> out;
  std::istringstream in(script);
  std::string line;
  // Counting in the loop header keeps n equal to the script's own line number, because the
  // continue for blank and comment lines still runs ++n.
  for (int n = 1; std::getline(in, line); ++n) {
    auto first = line.find_first_not_of(" \t");
    // Only a # that opens the line makes it a comment; after code, as in "x=1 # wait -n", the rest
    // is still searched and reported.
    if (first == std::string::npos || line[first] == '#') continue;
    // No break after a hit: a line that breaks two rules is listed twice, once with each reason.
    for (const auto &r : rules())
      if (std::regex_search(line, r.pattern)) out.push_back(std::to_string(n) + ": " + r.why + ": " + line);
  }
  return out;
}

TEST(Bash32Guard, SwapScriptKeepsToBash32AndBsdTools) {
  auto found = violations(swapkit::readText(swapkit::swapScriptPath()));
  // Joined into one message so that a single run names every offending line.
  std::string all;
  for (const auto &v : found) all += v + "\n";
  EXPECT_TRUE(found.empty()) << all;
}

// Tests the rules themselves: a pattern that matched nothing would let the script test above pass
// unnoticed. A snippet only has to hit some rule; "set -eu" does so because the pattern takes e as
// a leading option letter before the u.
TEST(Bash32Guard, RejectsEachConstruct) {
  for (const char *snippet : {
           "declare -A map",
           "local -n ref=x",
           "mapfile -t lines < f",
           "readarray a",
           "coproc cat",
           "echo ${name,,}",
           "echo ${name^^}",
           "echo ${name^}",
           "echo ${arr[0],,}",
           "echo ${v@Q}",
           "echo ${arr[-1]}",
           "echo ${v:0:-1}",
           "cmd |& tee x",
           "cmd &>> log",
           "  a) x ;;&",
           "  a) x ;&",
           "wait -n",
           "echo $EPOCHSECONDS",
           "echo $BASHPID",
           "printf '%(%F)T' -1",
           "exec {fd}>file",
           "if [ -v name ]; then :; fi",
           "[[ -v name ]]",
           "shopt -s globstar",
           "shopt -s nullglob lastpipe",
           "echo {1..10..2}",
           "echo {01..10}",
           "[[ $a =~ ^x ]]",
           "set -eu",
           "set -o nounset",
           "sed -i s/a/b/ f",
           "sed -r s/a/b/",
           "grep -P x",
           "readlink -f x",
           "stat -c %u x",
           "date -d yesterday",
           "mv -T a b",
           "find . -printf %p",
           "xargs -r rm",
           "mktemp --tmpdir x",
       }) {
    EXPECT_FALSE(violations(std::string(snippet) + "\n").empty()) << snippet;
  }
  // Near misses that must stay allowed: ${name:-x} has one colon where the substring rule wants
  // two and a digit, ";;" lacks the & of fall-through, and the commented declare -A relies on the
  // comment skip.
  for (const char *fine : {"local a=$1 b=''", "echo ${name%/*} ${#name} ${name:-x}", "printf '%s\\n' \"$x\"",
                           "stat -f %u:%g \"$t\"", "  *) x ;;", "# declare -A in a comment",
                           "mktemp -d \"$d/x.XXXXXXXX\"", "kill -TERM \"$id\"", "case $v in *[!0-9]*) ;; esac"}) {
    EXPECT_TRUE(violations(std::string(fine) + "\n").empty()) << fine;
  }
}

// The block the tests replace holds exactly the Mac's values.
TEST(MarkedBlock, HoldsTheMacPathsAndTimings) {
  std::string text = swapkit::readText(swapkit::swapScriptPath());
  // Both markers include their newline, so the cut below starts with the first assignment and ends
  // with the last one's line break.
  const std::string begin = "# ---- tools and timings: begin ----\n", end = "# ---- tools and timings: end ----\n";
  auto b = text.find(begin), e = text.find(end);
  // ASSERT, because the offsets computed below mean nothing when a marker is npos.
  ASSERT_NE(b, std::string::npos);
  ASSERT_NE(e, std::string::npos);
  EXPECT_EQ(text.find(begin, b + 1), std::string::npos) << "one block";
  // Compared as one string, so an added, missing or reordered line fails as well as a changed
  // value. ALIVE_LOOKS times STEP is 6 × 0.5 = 3, the value of ALIVE_SECS, so change these
  // together.
  EXPECT_EQ(text.substr(b + begin.size(), e - b - begin.size()),
            "PATH=/usr/bin:/bin:/usr/sbin:/sbin\n"
            "PLISTBUDDY=/usr/libexec/PlistBuddy\n"
            "BASH_BIN=/bin/bash\n"
            "ADMIN_TMP=/private/tmp\n"
            "STEP=0.5\n"
            "LAUNCH_LOOKS=60\n"
            "ALIVE_LOOKS=6\n"
            "ALIVE_SECS=3\n"
            "KILL_GRACE=2\n");
  // Nothing after the block names a tool by a path of its own.
  std::string rest = text.substr(e);
  std::smatch m;
  // The path must follow a blank, a quote, = or an opening bracket, so "=/usr/bin/mv" is a hit and
  // "$app/usr/x" is not. Comments in the script are searched here too. A fixed path outside the
  // block would escape the replacement the tests make.
  EXPECT_FALSE(std::regex_search(rest, m, std::regex(R"((^|[\s"'=(])/(usr/|s?bin/)\S*)"))) << m.str();
  EXPECT_NE(text.find("umask 077"), std::string::npos);
}

// The tests above read the script from disk, while the app carries the constant; equality makes
// their findings hold for the app, so an edit to the file must reach the constant too.
TEST(Embedding, AppCarriesTheScriptAsItIs) {
  EXPECT_EQ(quillon::kMacSwapScript, swapkit::readText(swapkit::swapScriptPath()));
}

}  // namespace
