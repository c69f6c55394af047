#pragma once

// Start-up of the daemon: controlled folders, seeding of the geographic
// files, the admin socket and its owner, the accept loop, the signal waiter.

#include "cmd/vesk-helper/config.h"
#include "cmd/vesk-helper/daemon.h"

#include <sys/types.h>

#include <atomic>
#include <string>
#include <vector>

namespace vesk {

extern const std::vector<std::string> kGeoSeedFiles;

// Prepares one controlled folder; true when it ends up trusted.
bool PrepareControlledDir(const std::string &path, mode_t mode, const std::string &label, const Sys &sys);

// Copies the shipped geographic files that the destination lacks.
void SeedGeoFiles(const std::string &srcDir, const std::string &dstDir, const Sys &sys);

// Listens on a fresh Unix socket at path with mode 0600; -1 and *err on failure.
int CreateAdminSocket(const std::string &path, std::string *err);

// Gives the admin socket to the console user when the owner changed.
void GiveSocketToConsoleUser(Daemon &d);

// Accepts connections for ever (or until *stop is set and the listener is shut
// down): 64 served at once, the busy reply beyond.
void AcceptLoop(Daemon &d, int listenFd, const std::atomic<bool> *stop = nullptr);

// What a build reads at start: the production build its compiled-in values,
// the test build the VESK_TEST_* environment.
struct BuildSettings {
  std::string supportRoot;
  std::string supportDirName;
  std::string coreBinName;
  std::string consolePath;
  Tools tools;
  Timings timings;
  std::string refusal;  // not empty: the build may not start, and why
};
BuildSettings ProductionSettings();
BuildSettings TestBuildSettings();

// The helper's own path as started: argv[0] made absolute against the working
// folder (a leading "./" dropped), else the path the system reports. Links
// are not resolved.
std::string SelfPath(const char *argv0);

// The whole program: returns the exit status (the signal waiter exits the
// process itself).
int HelperMain(int argc, char **argv, const BuildSettings &settings);

// Where later stages are plugged into the daemon (life cycle, verbs, system
// proxy, crash cleanup sweep). Nothing is plugged in yet.
void InstallStages(Daemon &d);

}  // namespace vesk
