// The stand-in tools, one function each; tool_main.cpp picks one by the program's name.
#pragma once

#include "kit_state.h"

#include <string>
#include <vector>

namespace macoskit {

using Args = std::vector<std::string>;

// Each runs a tool after the call was journaled and its faults applied, and answers the exit
// status (or replaces the process with the real tool it delegates to).
int plistBuddy(const Args &args);
int codesign(const Args &args);
int lipo(const Args &args);
int open(const Args &args, const State &st);
int ditto(const Args &args);
int df(const Args &args, const State &st);
int mount(const Args &args, const State &st);
int hdiutil(const Args &args, const State &st);
int mv(const Args &args);
int chown(const Args &args);
int stat(const Args &args);
int find(const Args &args);
int xattr(const Args &args);
int swVers(const Args &args, const State &st);
int sysctl(const Args &args, const State &st);
int uname(const Args &args, const State &st);
int xcodeSelect(const Args &args, const State &st);
int ps(const Args &args);
int osascript(const Args &args, const State &st);

// The hidden helper that find's -xattrname runs per file: exit 0 when the attribute is there.
int hasXattr(const Args &args);

// ---- shared helpers ----

void out(const std::string &text);
void err(const std::string &text);
// Replaces the process with a real program; answers 127 when that fails.
int execReal(const std::string &program, const Args &args);
// Runs a program to its end (stdin from /dev/null) and answers its exit status; the outputs
// are collected when asked for.
int runProgram(const std::string &program, const Args &args, std::string *stdoutText = nullptr,
               std::string *stderrText = nullptr);
// Linux names macOS's attributes in the user namespace: "com.apple.quarantine" is
// "user.com.apple.quarantine" on disk.
std::string linuxXattrName(const std::string &name);

}  // namespace macoskit
