// Stand-ins for volumes and images: df, mount, hdiutil (a tar file named .dmg is the image) and
// ditto.
#include "tools.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace macoskit {

namespace fs = std::filesystem;

static std::string realPath(const std::string &p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf)) return buf;
  return p;
}

// The slash added to the mount point keeps siblings apart: "/Volumes/App/x" is under
// "/Volumes/App", but "/Volumes/AppX" is not. The root needs its own case, because "/" plus a
// slash would ask for paths that begin with "//".
static bool under(const std::string &path, const std::string &mount) {
  if (mount == "/") return true;
  return path == mount || path.rfind(mount + "/", 0) == 0;
}

// ---- df -P path ----

int df(const Args &args, const State &st) {
  if (args.size() != 2 || args[0] != "-P") {
    err("df: the kit emulates only \"df -P <path>\"\n");
    return 1;
  }
  // A missing path has to fail here: with a root volume listed, the search below would match any
  // absolute path, existing or not.
  struct stat sb {};
  if (::stat(args[1].c_str(), &sb) != 0) {
    err("df: " + args[1] + ": No such file or directory\n");
    return 1;
  }
  std::string path = realPath(args[1]);
  const Volume *best = nullptr;
  // The pointer best refers into this local copy, so the copy must stay alive and unchanged until
  // the last line is printed.
  Settings s = st.settings();
  // The longest mount point wins. For "/Volumes/App/x" both "/" (1 character) and "/Volumes/App"
  // (12) match, and the second is chosen; on equal lengths the earlier entry stays.
  for (const auto &v : s.volumes)
    if (under(path, v.mount) && (!best || v.mount.size() > best->mount.size())) best = &v;
  if (!best) {
    err("df: " + args[1] + ": No such file or directory\n");
    return 1;
  }
  char line[512];
  std::snprintf(line, sizeof line, "%-14s %10s %9s %9s %8s    %s\n", "Filesystem", "512-blocks", "Used", "Available",
                "Capacity", "Mounted on");
  out(line);
  // The sizes are constants: the device and the mount point are the columns that depend on the
  // path.
  std::snprintf(line, sizeof line, "%-14s %10s %9s %9s %8s    %s\n", best->device.c_str(), "976490576", "426875608",
                "508766128", "46%", best->mount.c_str());
  out(line);
  return 0;
}

// ---- mount (the listing) ----

int mount(const Args &args, const State &st) {
  if (!args.empty()) {
    err("mount: the kit emulates only the listing (no arguments)\n");
    return 1;
  }
  for (const auto &v : st.settings().volumes) out(v.device + " on " + v.mount + " (" + v.options + ")\n");
  return 0;
}

// ---- hdiutil attach | detach | info -plist ----

static void emptyFolder(const std::string &dir) {
  // With the error code a folder that cannot be opened gives an empty walk rather than an
  // exception. The folder itself stays, as the mount point outlives the image.
  std::error_code ec;
  for (const auto &e : fs::directory_iterator(dir, ec)) fs::remove_all(e.path(), ec);
}

static int attach(const Args &args, const State &st) {
  std::string mountPoint, image;
  // Index 0 holds the word "attach", so the options start at 1.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string &a = args[i];
    if (a == "-nobrowse" || a == "-readonly" || a == "-noautoopen" || a == "-quiet") continue;
    // A trailing -mountpoint without a value falls through to the next branch and is reported as
    // an unknown option.
    if (a == "-mountpoint" && i + 1 < args.size()) {
      mountPoint = args[++i];
    } else if (!a.empty() && a[0] == '-') {
      err("hdiutil: attach: unknown option " + a + "\n");
      return 1;
    } else {
      image = a;
    }
  }
  if (image.empty() || mountPoint.empty()) {
    err("hdiutil: attach: the kit needs -mountpoint <dir> and an image\n");
    return 1;
  }
  struct stat sb {};
  if (::stat(image.c_str(), &sb) != 0) {
    err("hdiutil: attach failed - No such file or directory\n");
    return 1;
  }
  std::error_code ec;
  fs::create_directories(mountPoint, ec);
  std::string tarOut, tarErr;
  if (runProgram("/bin/tar", {"-xf", image, "-C", mountPoint}, &tarOut, &tarErr) != 0) {
    // A broken archive may have left some files behind, so the mount point is emptied. The
    // settings have not been touched yet and need no undoing.
    emptyFolder(mountPoint);
    err("hdiutil: attach failed - image not recognized\n");
    return 1;
  }
  // Resolved after the folder was created, since realpath needs an existing path. Detach compares
  // against this same form.
  std::string dev, entity, mp = realPath(mountPoint);
  // The disk number is taken and advanced inside the update, together with both records. With
  // nextDisk at 4 the image gets /dev/disk4 and /dev/disk4s1, and 5 is left for the next attach.
  // The slice name stored in both lists is what later ties a volume to its image.
  st.updateSettings([&](Settings &s) {
    dev = "/dev/disk" + std::to_string(s.nextDisk++);
    entity = dev + "s1";
    s.images.push_back({realPath(image), dev, entity, mp});
    s.volumes.push_back({entity, mp, "hfs, local, nodev, nosuid, read-only, noowners, quarantine, mounted by kit"});
  });
  char line[512];
  std::snprintf(line, sizeof line, "%-20s\t%-32s\t\n", dev.c_str(), "GUID_partition_scheme");
  out(line);
  std::snprintf(line, sizeof line, "%-20s\t%-32s\t%s\n", entity.c_str(), "Apple_HFS", mp.c_str());
  out(line);
  return 0;
}

static int detach(const Args &args, const State &st) {
  std::string what;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "-force" || args[i] == "-quiet") continue;
    what = args[i];
  }
  // The mount point is matched in resolved form, but device names are matched as typed, so either
  // a folder, a whole disk or its slice can be named.
  std::string real = realPath(what);
  std::optional<Image> gone;
  st.updateSettings([&](Settings &s) {
    for (auto it = s.images.begin(); it != s.images.end(); ++it) {
      if (it->mount == real || it->device == what || it->entity == what) {
        // The copy must come first, because the folder and device name are needed after the entry
        // is gone. The volume is removed while the iterator is still valid, and the loop ends
        // right after the erase that invalidates it.
        gone = *it;
        std::erase_if(s.volumes, [&](const Volume &v) { return v.device == it->entity; });
        s.images.erase(it);
        break;
      }
    }
  });
  if (!gone) {
    err("hdiutil: detach failed - No such file or directory\n");
    return 1;
  }
  if (!gone->mount.empty()) emptyFolder(gone->mount);
  // Cuts the five characters of "/dev/", so "/dev/disk4" is reported as "disk4". The device must
  // therefore have the form that attach writes.
  out("\"" + gone->device.substr(5) + "\" ejected.\n");
  return 0;
}

static int info(const Args &args, const State &st) {
  if (args.size() != 2 || args[1] != "-plist") {
    err("hdiutil: info: the kit emulates only \"info -plist\"\n");
    return 1;
  }
  ordered_json images = ordered_json::array();
  for (const auto &i : st.settings().images) {
    ordered_json entities = ordered_json::array();
    entities.push_back(
        {{"content-hint", "GUID_partition_scheme"}, {"dev-entry", i.device}, {"potentially-mountable", false}});
    ordered_json slice = {{"content-hint", "Apple_HFS"}, {"dev-entry", i.entity}};
    // An image without a mount point lacks the key altogether, so a reader must test for its
    // presence and not for an empty text.
    if (!i.mount.empty()) slice["mount-point"] = i.mount;
    slice["potentially-mountable"] = true;
    entities.push_back(slice);
    images.push_back({{"autodiskmount", true},
                      {"image-path", i.imagePath},
                      {"image-type", "read-only disk image"},
                      {"removable", true},
                      {"system-entities", entities},
                      {"writeable", false}});
  }
  ordered_json doc = {{"framework", "671.100.2"}, {"images", images}, {"revision", "671.100.2"}, {"vendor", "Apple"}};
  out(writePlist(doc));
  return 0;
}

int hdiutil(const Args &args, const State &st) {
  if (!args.empty() && args[0] == "attach") return attach(args, st);
  if (!args.empty() && args[0] == "detach") return detach(args, st);
  if (!args.empty() && args[0] == "info") return info(args, st);
  err("hdiutil: the kit emulates attach, detach and info -plist\n");
  return 1;
}

// ---- ditto src dst ----

int ditto(const Args &args) {
  if (args.size() != 2 || (!args[0].empty() && args[0][0] == '-')) {
    err("ditto: the kit emulates only \"ditto <src> <dst>\"\n");
    return 1;
  }
  const std::string &src = args[0], &dst = args[1];
  struct stat sb {};
  // With lstat a symlink to a folder does not count as a folder: it takes the cp branch below and
  // is copied as a link.
  if (::lstat(src.c_str(), &sb) != 0) {
    err("ditto: " + src + ": No such file or directory\n");
    return 1;
  }
  std::error_code ec;
  std::string parent = fs::path(dst).parent_path().string();
  // A bare name such as "copy" has no parent, and there is nothing to create for it.
  if (!parent.empty()) fs::create_directories(parent, ec);
  std::string cpErr;
  int rc;
  if (S_ISDIR(sb.st_mode)) {
    // A folder's content goes into dst, which is made when missing; attributes come along.
    fs::create_directories(dst, ec);
    // The "/." makes cp take the folder's content, hidden files included. With plain src and an
    // existing dst, copying "a" to "b" would produce "b/a".
    rc = runProgram("/bin/cp", {"-a", src + "/.", dst + "/"}, nullptr, &cpErr);
  } else {
    rc = runProgram("/bin/cp", {"-a", src, dst}, nullptr, &cpErr);
  }
  if (rc != 0) {
    err("ditto: " + (cpErr.empty() ? "copy failed\n" : cpErr));
    return 1;
  }
  return 0;
}

}  // namespace macoskit
