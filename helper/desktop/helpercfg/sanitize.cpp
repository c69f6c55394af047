/*
 * Filters a caller's configuration before it goes to the kernel that runs as root. Sanitize walks
 * the top-level keys once and sends each to the first table of T() that names it. Kept values then
 * pass through filters that search nested objects; each returns a new value and appends to one
 * shared warning list, so the input is left untouched. Top-level keys must match their exact
 * spelling to be kept, whereas the nested filters compare folded forms, so a variant spelling is
 * refused at both levels.
 */
#include "desktop/helpercfg/sanitize.h"

#include "base/text.h"
#include "desktop/helpercfg/keyfold.h"

#include <openssl/sha.h>

#include <algorithm>
#include <stdexcept>

namespace vesk::helpercfg {

namespace {

const char *const kCtlOnlyOne = "控制面只留小助手自己开的那一口,不许再开第二个入口";

// The five top-level tables must share no key, even after folding, or the build throws. A new
// kernel option has to be entered in one of them; until then it counts as unknown and is dropped.
Tables buildTables() {
  Tables t;
  t.Allowed = {"outbounds",
               "groups",
               "rules",
               "sub_rules",
               "rules_skip_unknown",
               "final",
               "mode",
               "find_process_mode",
               "proxy_group",
               "block_quic",
               "global_rules",
               "dns",
               "sniffer",
               "udp_timeout",
               "ntp",
               "ntp_server",
               "ntp_interval",
               "ntp_max_offset_sec",
               "clock_offset_ms",
               "tls_no_mlkem",
               "tls_session_resumption",
               "tls_custom_certificates",
               "cors_allow_origins",
               "rule_set_data",
               "rule_set_behavior",
               "rule_set_format",
               "mem_limit_mb",
               "gc_percent",
               "tcp_fast_open",
               "mptcp",
               "routing_mark",
               "interface_name",
               "connect_timeout_ms",
               "bind_address4",
               "bind_address6",
               "global_ua",
               "tcp_keep_alive_idle",
               "tcp_keep_alive_interval",
               "tcp_keep_alive_count",
               "domain_strategy",
               "routing_domain_strategy",
               "happy_eyeballs_delay_ms",
               "reuse_addr",
               "udp_fragment",
               "tcp_concurrent",
               "ipv6",
               "tcp_congestion",
               "tcp_user_timeout_ms",
               "tcp_max_seg"};
  // Kept just when a controlled geo folder exists, because these settings let the kernel download
  // files to disk.
  t.GeoGated = {"geo_auto_update", "geo_update_interval", "geox_url"};
  t.ProviderKeys = {"proxy_providers", "rule_providers"};
  t.HandledElsewhere = {"tun"};
  // A key listed here gets its own explanation instead of ending up in the joint warning for
  // unknown keys. Dropping does not rule out that the helper sets the key itself, as Sanitize does
  // with geo_dir.
  t.DropReasons = {
      {"listen", "小助手不接受业务配置指定的本地代理监听口(需要本地口时由小助手自己在回环上开)"},
      {"inbounds", "小助手不允许特权内核开协议服务端入站(需要本地口时由小助手自己在回环上开)"},
      {"authentication", "本地入站已被整个禁掉,这项认证配置无处可用"},
      {"allow_lan", "小助手不允许把内核的监听口开到局域网上"},
      {"bind_address", "小助手不允许指定入站监听地址(只有本机回环的控制面一口)"},
      {"tunnels", "小助手不允许特权内核开静态端口转发监听"},
      {"geo_dir", "geo 目录由小助手钉死在受控目录里,不接受业务配置指定的路径"},
      {"log_file", "内核日志路径由小助手决定"},
      {"state_path", "顶层 state_path 会让内核按上次落盘的手选节点 / 模式压过这次下发的配置,小助手不放行也不注入"},
      {"tun_mtu", "TUN 的 MTU 由小助手决定"},
      {"tun_icmp_forward", "TUN 的 ICMP 转发随 tun 段由小助手决定(导入配置里的偏好不带进特权内核)"},
      {"tun_import", "导入配置里的 TUN 设置记录随 tun 段由小助手决定(不带进特权内核)"},
      {"auto_detect_interface", "必须恒为 true(auto_route=true 而它为 false 时内核直接拒绝启动)"},
      {"external_controller", "控制面监听地址由小助手决定"},
      {"secret", "控制面 secret 由小助手决定"},
      {"external_controller_tls", kCtlOnlyOne},
      {"external_controller_cert", kCtlOnlyOne},
      {"external_controller_key", kCtlOnlyOne},
      {"external_controller_unix", kCtlOnlyOne},
      {"external_controller_pipe", kCtlOnlyOne},
      {"pprof", "pprof 会把内核内部状态暴露给同机进程,恒为关"},
      {"netns", "netns 只在 Linux 上有意义,桌面小助手拉起的内核配了会让每一次拨号都直接失败"},
  };
  // Refusals inside a section that is itself allowed: dns passes, but without these sub-keys.
  t.NestedDrops = {
      {"dns",
       {{"fake_ip_state_path",
         "fake-ip 池的持久化路径由小助手决定(由它注入受控的 dns.fake_ip_state_path),不接受业务配置指定的落盘路径"},
        {"cache_state_path",
         "DNS 缓存的持久化路径由小助手决定(跟随注入的 fake_ip_state_path),不接受业务配置指定的落盘路径"}}}};
  // hosts_files can sit on a DNS server or on another object below dns. The two entries differ in
  // their text, and the serverItem flag picks between them.
  t.DNSHostsFileDrops = {
      {"DNSServerConfig.hosts_files",
       "hosts server 的 hosts 文件相对特权内核的工作目录读取,特权小助手不替业务配置读取本地文件,已摘掉(只用 "
       "predefined / 系统 hosts)"},
      {"DNSPreferredSource.hosts_files",
       "preferred_by 引用的 hosts 文件相对特权内核的工作目录读取,特权小助手不替业务配置读取本地文件,已摘掉"}};
  t.GuardedNested = {{"XDriveConfig.remote_folder",
                      "XDRIVE 只放行 service=template;service=local "
                      "会让特权内核在业务配置指定的目录里建目录、写入和删除文件"}};
  t.ProviderItemDrops = {
      {"initial_path",
       "特权小助手不替业务配置读取本地文件(initial_path 相对的是特权内核的工作目录),已改为首启直接拉取"}};
  auto add = [&t](const std::string &k) {
    // Adding "tun-mtu" beside "tun_mtu" would fold both to TUNMTU, and the first call of T() would
    // throw.
    if (!t.canonical.emplace(FoldKey(k), k).second) throw std::logic_error("two whitelist keys fold alike: " + k);
  };
  for (const auto *set : {&t.Allowed, &t.GeoGated, &t.ProviderKeys, &t.HandledElsewhere}) {
    for (const auto &k : *set) add(k);
  }
  for (const auto &[k, reason] : t.DropReasons) add(k);
  return t;
}

// Works on the text alone and does not look at the disk, so symbolic links are not resolved.
// "/a/../../b" gives "/b", since nothing lies above the root, while the relative "a/../../b" gives
// "../b". An empty path gives ".".
std::string cleanPath(const std::string &p) {
  const bool abs = !p.empty() && p[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  // The "<=" lets an empty path or a trailing slash yield one last empty segment, which is
  // skipped; i then passes the size and the loop ends.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!abs) {
        parts.push_back(seg);
      }
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = abs ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// Only a key with an x or a non-ASCII character can fold to XDRIVE; the
// others skip the fold (a large node list has many keys).
bool mayFoldToXDrive(const std::string &key) {
  for (unsigned char c : key) {
    if (c == 'x' || c == 'X' || c >= 0x80) return true;
  }
  return false;
}

std::string droppedLine(const std::string &where, const std::string &what, const std::string &reason) {
  return "业务配置里的 " + where + "." + what + " 已被丢弃:" + reason;
}

// Calls dropDNSHostsFiles for each element and is called back by it, which carries the search to
// any depth. serverItem holds for the direct elements of an array and falls to false for a child
// that is no array.
Json dropDNSHostsFilesIn(const std::string &loc, const Json &child, bool serverItem, Warnings &w) {
  if (!child.is_array()) return dropDNSHostsFiles(loc, child, false, w);
  Json out = Json::array();
  for (size_t i = 0; i < child.size(); ++i) {
    out.push_back(dropDNSHostsFiles(loc + "[" + std::to_string(i) + "]", child[i], serverItem, w));
  }
  return out;
}

}  // namespace

// A function-local static is built on the first call, and the language keeps concurrent first
// calls from building it twice.
const Tables &T() {
  static const Tables t = buildTables();
  return t;
}

// The same name gives the same file in each run, so a cache is found again. Half of the digest is
// used: 16 bytes, two digits each, a byte 0xA7 giving "a7". A given join function replaces the
// built-in path cleaning entirely.
std::string ProviderCachePath(const std::string &dir, const std::string &name, const JoinFn &join) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char *>(name.data()), name.size(), md);
  static const char *hex = "0123456789abcdef";
  std::string file;
  for (int i = 0; i < 16; ++i) {
    file += hex[md[i] >> 4];
    file += hex[md[i] & 0xF];
  }
  file += ".cache";
  if (join) return join(dir, file);
  return cleanPath(dir + "/" + file);
}

// Values of keys without an entry in NestedDrops, and values that are no object, come back
// unchanged.
Json dropNested(const std::string &key, const Json &value, Warnings &w) {
  auto it = T().NestedDrops.find(key);
  if (it == T().NestedDrops.end() || !value.is_object()) return value;
  Json out = value;
  // std::map: the refused sub-keys in sorted order.
  for (const auto &[sub, reason] : it->second) {
    // Looks for all folded spellings, so "Fake-IP-State-Path" goes as well. foldedKeys returns
    // copies, which is why erasing from out inside the loop does not disturb it.
    for (const std::string &spelling : foldedKeys(out, sub)) {
      out.erase(spelling);
      if (spelling == sub) {
        w.push_back(droppedLine(key, sub, reason));
      } else {
        w.push_back("业务配置里的 " + key + "." + Quote(spelling) + "(内核按 " + sub + " 解析)已被丢弃:" + reason);
      }
    }
  }
  return out;
}

// Each spelling of the key has to say "template", so the answer does not depend on which one the
// kernel reads: {"service":"template","Service":"local"} is refused. A missing service or one that
// is no string is refused too.
bool xdriveTemplateOnly(const Json &m) {
  if (!m.is_object()) return false;
  std::vector<std::string> keys = foldedKeys(m, "service");
  if (keys.empty()) return false;
  for (const std::string &k : keys) {
    const Json &v = m.find(k).value();
    if (!v.is_string() || v.get_ref<const std::string &>() != "template") return false;
  }
  return true;
}

// Descends through arrays and objects of any kind, since an XDRIVE block may sit at any depth. loc
// grows along the way, as in outbounds[2].name, so that a warning points at the exact place.
// Refusal removes the whole block, not just its folder setting.
Json dropUnsafeXDrive(const std::string &loc, const Json &value, Warnings &w) {
  if (value.is_array()) {
    Json out = Json::array();
    for (size_t i = 0; i < value.size(); ++i) {
      out.push_back(dropUnsafeXDrive(loc + "[" + std::to_string(i) + "]", value[i], w));
    }
    return out;
  }
  if (!value.is_object()) return value;
  Json out = Json::object();
  for (auto it = value.begin(); it != value.end(); ++it) {
    // The cheap character test comes first, so FoldKey runs for few keys. An accepted block is
    // copied as it stands, without a further descent into it.
    if (mayFoldToXDrive(it.key()) && FoldKey(it.key()) == "XDRIVE") {
      if (xdriveTemplateOnly(it.value())) {
        out[it.key()] = it.value();
      } else {
        w.push_back(droppedLine(loc, it.key(), T().GuardedNested.at("XDriveConfig.remote_folder")));
      }
      continue;
    }
    out[it.key()] = dropUnsafeXDrive(loc + "." + it.key(), it.value(), w);
  }
  return out;
}

// Removes hosts_files at each level under dns. For dns.servers[0] =
// {"address":"","hosts_files":["x"]} the list goes with one warning, and the blank address is
// replaced by "hosts".
Json dropDNSHostsFiles(const std::string &loc, const Json &value, bool serverItem, Warnings &w) {
  if (value.is_array()) return dropDNSHostsFilesIn(loc, value, false, w);
  if (!value.is_object()) return value;
  // Built child by child: a copy of the whole object at every level would
  // hold a copy of a deep leaf once per level.
  const std::vector<std::string> removed = foldedKeys(value, "hosts_files");
  if (!removed.empty()) {
    const std::string &reason =
        T().DNSHostsFileDrops.at(serverItem ? "DNSServerConfig.hosts_files" : "DNSPreferredSource.hosts_files");
    w.push_back(droppedLine(loc, Join(removed, "/"), reason));
  }
  Json out = Json::object();
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (std::find(removed.begin(), removed.end(), it.key()) != removed.end()) continue;
    // Just the list directly under dns holds server items; a "servers" key deeper down is treated
    // like any other child.
    const bool servers = loc == "dns" && FoldKey(it.key()) == "SERVERS";
    out[it.key()] = dropDNSHostsFilesIn(loc + "." + it.key(), it.value(), servers, w);
  }
  // A server that lost its files and names no address would be left without a kind, so it is set
  // to "hosts". An address of another type than string counts as present and is left alone.
  if (!removed.empty() && serverItem) {
    const std::vector<std::string> addrKeys = foldedKeys(out, "address");
    bool hasAddress = false;
    for (const std::string &k : addrKeys) {
      const Json &a = out.find(k).value();
      if (!a.is_string() || !IsBlank(a.get_ref<const std::string &>())) hasAddress = true;
    }
    if (!hasAddress) {
      // Blank spellings are erased first, so that the canonical key is the one address left.
      for (const std::string &k : addrKeys) out.erase(k);
      out["address"] = "hosts";
    }
  }
  return out;
}

// Works item by item on a copy. A value that is no array, and an item that is no object, pass
// through unchanged.
Json rewriteProviderPaths(const std::string &key, const Json &value, const std::string &providersDir,
                          const JoinFn &join, Warnings &w) {
  if (!value.is_array()) return value;
  Json out = Json::array();
  for (size_t i = 0; i < value.size(); ++i) {
    const Json &item = value[i];
    if (!item.is_object()) {
      out.push_back(item);
      continue;
    }
    Json m = item;
    // An item without a usable name is called by its index, "#0" for the first. Its cache file
    // therefore follows its position in the list.
    std::string name = "#" + std::to_string(i);
    if (const Json *n = lookupFolded(m, "name");
        n != nullptr && n->is_string() && !IsBlank(n->get_ref<const std::string &>())) {
      name = n->get<std::string>();
    }
    for (const auto &[drop, reason] : T().ProviderItemDrops) {
      for (const std::string &spelling : foldedKeys(m, drop)) {
        m.erase(spelling);
        w.push_back(key + "[" + name + "] 的 " + spelling + " 已被丢弃:" + reason);
      }
    }
    // The path is copied out before the erase below, after which p no longer points at a live
    // value; hadPath keeps the fact that there was one.
    std::string path;
    const Json *p = lookupFolded(m, "path");
    const bool hadPath = p != nullptr;
    if (p != nullptr && p->is_string()) path = p->get<std::string>();
    for (const std::string &k : foldedKeys(m, "path")) m.erase(k);
    // A blank path, or one that is no string, is removed without a warning or a replacement.
    if (hadPath && !IsBlank(path)) {
      if (!providersDir.empty()) {
        const std::string cache = ProviderCachePath(providersDir, name, join);
        m["path"] = cache;
        w.push_back(key + "[" + name + "] 的 path 已被强制改写成 " + cache +
                    " —— 小助手不允许特权内核往业务配置指定的路径写文件、也不替它读业务配置指定的文件");
      } else {
        w.push_back(key + "[" + name +
                    "] 的 path 已被去掉(小助手手里还没有受控的 provider 目录):URL 型 provider 照常工作,只是不落盘缓存");
      }
    }
    out.push_back(std::move(m));
  }
  return out;
}

Result Sanitize(const Json &biz, const Dirs &dirs, const Options *opt) {
  const Tables &t = T();
  // opt may be null; an empty join function makes ProviderCachePath join and clean the path
  // itself.
  const JoinFn join = opt != nullptr ? opt->JoinPath : nullptr;
  Result r;
  std::vector<std::string> unknown;
  // Returns an empty result, without geo_dir as well.
  if (!biz.is_object()) return r;
  for (auto it = biz.begin(); it != biz.end(); ++it) {
    const std::string &k = it.key();
    const Json &v = it.value();
    if (t.ProviderKeys.count(k) != 0) {
      // Paths are rewritten first; the XDRIVE filter then goes over the result, because providers
      // can carry such blocks too.
      Json rewritten = rewriteProviderPaths(k, v, dirs.Providers, join, r.warnings);
      r.clean[k] = dropUnsafeXDrive(k, rewritten, r.warnings);
    } else if (t.GeoGated.count(k) != 0) {
      if (!dirs.Geo.empty()) {
        r.clean[k] = v;
      } else {
        r.warnings.push_back("业务配置里的 " + k +
                             " 已被丢弃:小助手手里没有受控的 geo 目录,不能让内核按业务配置给的地址往磁盘下载文件");
      }
    } else if (t.Allowed.count(k) != 0) {
      // Each filter takes the output of the one before. The hosts_files step is for dns alone, as
      // its server test relies on loc being "dns".
      Json val = dropNested(k, v, r.warnings);
      val = dropUnsafeXDrive(k, val, r.warnings);
      if (k == "dns") val = dropDNSHostsFiles("dns", val, false, r.warnings);
      r.clean[k] = std::move(val);
    } else if (t.HandledElsewhere.count(k) != 0) {
      // The helper writes its own.
    } else if (auto d = t.DropReasons.find(k); d != t.DropReasons.end()) {
      r.warnings.push_back("业务配置里的 " + k + " 已被丢弃:" + d->second);
    } else if (auto c = t.canonical.find(FoldKey(k)); c != t.canonical.end()) {
      // Dropped, never corrected: the kernel may read the spelling differently.
      r.warnings.push_back("业务配置里的 " + Quote(k) + " 已被丢弃:它是 " + c->second +
                           " 的非规范写法(大小写/分隔符/Unicode 折叠不同),特权小助手只认规范键名");
    } else {
      unknown.push_back(k);
    }
  }
  if (!unknown.empty()) {
    r.warnings.push_back("业务配置里这些字段小助手不认识,已【整个丢弃】(白名单之外一律不下发给特权内核):" +
                         Join(unknown, "、"));
  }
  // A geo_dir from the caller was dropped through DropReasons, so the value here comes from dirs
  // alone.
  if (!dirs.Geo.empty()) r.clean["geo_dir"] = dirs.Geo;
  return r;
}

}  // namespace vesk::helpercfg
