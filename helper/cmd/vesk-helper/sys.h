#pragma once

// Every operation of the helper that touches the system, as replaceable
// function values, so the logic runs in tests without them.

#include "base/run.h"
#include "cmd/vesk-helper/config.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vesk {

struct ConsoleUser {
  uint32_t uid = 0;
  std::string error;  // not empty when the console's owner could not be read
  bool ok() const { return error.empty(); }
};

struct PeerCred {
  uint32_t uid = 0;
  int32_t pid = 0;    // 0 when it cannot be read
  std::string error;  // not empty when the uid could not be read
};

struct InterfaceAddr {
  std::string name;
  std::string addr;     // address text as the system gives it
  std::string netmask;  // netmask address text (IPv4 dotted, IPv6 colon form)
};

struct InterfaceList {
  std::vector<InterfaceAddr> addrs;
  std::string error;
};

using ToolRunner = std::function<RunResult(const std::string &program, const std::vector<std::string> &args,
                                           std::chrono::milliseconds timeout)>;

struct Sys {
  // Owner of the console device: the user sitting at the machine.
  std::function<ConsoleUser()> consoleUser;
  // The connected caller of a Unix-domain socket.
  std::function<PeerCred(int fd)> peerCred;
  // Changes the admin socket's owner (group unchanged); empty or the error text.
  std::function<std::string(const std::string &path, uint32_t uid)> chownSocket;
  // Runs one of the configured tools (networksetup, route, netstat, ifconfig).
  ToolRunner runTool;
  // Every interface address with its netmask.
  std::function<InterfaceList()> listInterfaces;
  // Whether a TCP listener can be opened on 127.0.0.1 at the port (and is closed at once).
  std::function<bool(int port)> loopbackPortFree;
  // Starts the kernel or any other child (clean signal mask, default dispositions).
  std::function<pid_t(const SpawnSpec &spec, std::string *err)> spawnChild;
  // Empty when the kernel executable may be run as root, else why not.
  std::function<std::string(const std::string &path)> verifyCoreBin;
  // Folder trust: a real folder owned by root, writable by neither group nor others.
  std::function<bool(const std::string &path)> trustedRootDir;
  // The crash cleanup sweep (routes, DNS, system proxy) within a budget.
  std::function<void(std::chrono::milliseconds budget)> cleanupNetwork;
  // The TUN address choice (IPv4 prefix, IPv6 prefix), logged as it picks.
  std::function<std::pair<std::string, std::string>()> pickTunAddrs;
  // A fresh control secret for a kernel (at least 128 random bits as text).
  std::function<std::string()> newControlSecret;
};

// 128 bits from the system's secure random source, as 32 hex digits.
std::string NewControlSecret();

// The real operations for this machine and configuration.
Sys RealSys(const Config &cfg);

// The crash cleanup sweep until the route, DNS and proxy restore is built in:
// it does nothing.
void CleanupSweepNotBuiltYet(std::chrono::milliseconds budget);

// A tool runner that runs only the configured tools, and none when the build
// has them switched off.
ToolRunner GuardedToolRunner(const Tools &tools, ToolRunner inner);

// Reads interface addresses from the output of "ifconfig -a" in its macOS form.
InterfaceList ParseIfconfig(const std::string &output);

}  // namespace vesk
