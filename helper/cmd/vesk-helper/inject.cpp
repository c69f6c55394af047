/*
 * Turns a caller's JSON into the configuration the kernel is started with. Both modes parse,
 * sanitize, then write the helper's own values over the result, so a caller's setting for the same
 * key loses. TUN mode adds a tunnel section and, if a port is free, a local listener; system-proxy
 * mode keeps just the port of the caller's listen value and fails when no port can be had. The
 * Daemon supplies paths and system probes and isn't changed by either.
 */
#include "cmd/vesk-helper/inject.h"

#include "base/json_out.h"
#include "base/text.h"
#include "desktop/helpercfg/keyfold.h"
#include "tundesktop/tunaddr.h"

#include <algorithm>
#include <climits>

namespace vesk {

using helpercfg::Json;

namespace {

// Nesting depth of a JSON text, counted outside strings; stops counting
// once the limit is passed.
bool deeperThan(const std::string &text, int limit) {
  // With a limit of 2, "[[[" returns true at the third bracket, while "[\"[[[\"]" stays at depth 1
  // because brackets in a string are skipped. The esc flag keeps an escaped quote from ending the
  // string early.
  int depth = 0;
  bool inString = false, esc = false;
  for (char c : text) {
    if (inString) {
      if (esc) {
        esc = false;
      } else if (c == '\\') {
        esc = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > limit) return true;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return false;
}

// Trimmed decimal integer with an optional sign, as a strict reader takes it.
bool atoi(const std::string &s, long long *v) {
  if (s.empty()) return false;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return false;
  long long n = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    // Tests before multiplying, since signed overflow is undefined. The bound leaves room for a
    // last digit of 9, so n * 10 + 9 still fits.
    if (n > (LLONG_MAX - 9) / 10) return false;
    n = n * 10 + (s[i] - '0');
  }
  *v = neg ? -n : n;
  return true;
}

Outcome finishInjection(const Json &doc, FilteredConfig *out) {
  try {
    out->bytes = DumpSorted(doc);
  } catch (const std::exception &e) {
    return Failure::Plain(std::string("写内核配置失败: ") + e.what());
  }
  return std::nullopt;
}

}  // namespace

// A folder that fails the trust test leaves its field empty, and the steps after this read empty
// as no folder. The state path depends on the trust in its parent, stateDir.
MacDirs macControlledDirs(const Daemon &d) {
  const Paths &p = d.cfg.paths;
  MacDirs m;
  if (d.sys.trustedRootDir(p.providersDir)) m.dirs.Providers = p.providersDir;
  if (d.sys.trustedRootDir(p.geoDir)) m.dirs.Geo = p.geoDir;
  if (d.sys.trustedRootDir(p.stateDir)) m.FakeIPState = p.fakeIPStateBase;
  return m;
}

Outcome parseBusiness(const std::string &text, Json *out) {
  // Invalid UTF-8 becomes U+FFFD as the document is read, not a failure.
  const std::string clean = SanitizeUtf8(text);
  // Must come before the parse, so that a deeply nested text is turned away before a tree is built
  // from it.
  if (deeperThan(clean, kMaxConfigDepth)) {
    return Failure::Plain("配置嵌套超过 " + std::to_string(kMaxConfigDepth) + " 层,拒绝读取");
  }
  Json doc;
  try {
    doc = Json::parse(clean);
  } catch (const std::exception &e) {
    return Failure::Plain(e.what());
  }
  if (doc.is_null()) return Failure::Plain("配置为空");
  if (!doc.is_object()) return Failure::Plain(std::string("配置的顶层不是 JSON 对象,而是 ") + doc.type_name());
  *out = std::move(doc);
  return std::nullopt;
}

helpercfg::Result sanitizeBusiness(const Daemon &d, const Json &biz) {
  const MacDirs dirs = macControlledDirs(d);
  helpercfg::Result r = helpercfg::Sanitize(biz, dirs.dirs, nullptr);
  auto dns = r.clean.find("dns");
  if (dns != r.clean.end() && dns->is_object()) {
    if (!dirs.FakeIPState.empty()) {
      // Set after sanitizing, so the path is the helper's choice. Without a dns object nothing is
      // injected and no warning is given.
      helpercfg::SetControlled(*dns, "fake_ip_state_path", dirs.FakeIPState);
    } else {
      r.warnings.push_back(
          "dns.fake_ip_state_path 没有注入:小助手手里没有受控的状态目录 —— 内核这次不持久化 fake-ip 池");
    }
  }
  return r;
}

bool isFastMode(const std::string &text) {
  Json doc;
  // A document that can't be parsed counts as not fast; the error itself surfaces when the
  // injection parses the text again.
  if (parseBusiness(text, &doc)) return false;
  auto it = doc.find("listen");
  return it != doc.end() && it->is_string() && !IsBlank(it->get_ref<const std::string &>());
}

int portOf(const Json &value) {
  if (!value.is_string()) return 0;
  const std::string &s = value.get_ref<const std::string &>();
  // The last colon is used so that IPv6 forms work: "[::1]:8080" gives 8080. "8080" has no colon
  // and gives 0, as does "host:80a".
  const auto colon = s.rfind(':');
  if (colon == std::string::npos) return 0;
  long long v = 0;
  if (!atoi(TrimSpace(s.substr(colon + 1)), &v) || v < INT_MIN || v > INT_MAX) return 0;
  return static_cast<int>(v);
}

int pickLocalPort(const Daemon &d, int wanted, int *first, int *last) {
  const int from = (wanted >= 1024 && wanted <= 65535) ? wanted : kLocalPortBase;
  // Caps the range at the highest port: wanted 65530 tries 65530 to 65535, six ports, while wanted
  // 80 falls back to 12450 to 12459.
  const int to = std::min(from + 9, 65535);
  if (first != nullptr) *first = from;
  if (last != nullptr) *last = to;
  for (int port = from; port <= to; ++port) {
    if (d.sys.loopbackPortFree(port)) return port;
  }
  return 0;
}

Outcome injectDesktopConfig(const Daemon &d, const std::string &text, const std::string &secret, FilteredConfig *out) {
  Json biz;
  if (Outcome f = parseBusiness(text, &biz)) return f;
  helpercfg::Result r = sanitizeBusiness(d, biz);
  Json &doc = r.clean;
  doc["auto_detect_interface"] = true;
  doc["tun_mtu"] = 9000;
  auto [v4, v6] = d.sys.pickTunAddrs();
  std::string hijack = tunaddr::Host(v4);
  // An address without a host part would leave DNS hijacking with no target, so a fixed pair
  // replaces both values. The IPv6 address is kept as picked.
  if (hijack.empty()) {
    v4 = "198.51.100.73/30";
    hijack = "198.51.100.73";
  }
  doc["tun"] = Json{{"name", "utun"},     {"address", v4},     {"address_v6", v6},
                    {"auto_route", true}, {"stack", "gvisor"}, {"dns_hijack", hijack}};
  doc["external_controller_unix"] = d.cfg.paths.controlSock;
  doc["secret"] = secret;
  // No free port is tolerated here: the listener is left out and the tunnel still starts.
  if (int port = pickLocalPort(d, kLocalPortBase); port > 0) {
    doc["inbounds"] = Json::array({Json{
        {"type", "mixed"}, {"tag", "local-compat"}, {"listen", std::string(kLoopback) + ":" + std::to_string(port)}}});
  }
  // Stays 0 even when the local listener was added, since the port field belongs to system-proxy
  // mode.
  out->port = 0;
  out->warnings = std::move(r.warnings);
  return finishInjection(doc, out);
}

Outcome injectFastConfig(const Daemon &d, const std::string &text, const std::string &secret, FilteredConfig *out) {
  Json biz;
  if (Outcome f = parseBusiness(text, &biz)) return f;
  int wanted = 0;
  if (auto it = biz.find("listen"); it != biz.end()) {
    wanted = portOf(*it);
    // Taken out before sanitizing, so the caller's listen address can't reach the kernel; a
    // missing or unusable value leaves wanted at 0 and the default range is used.
    biz.erase(it);
  }
  helpercfg::Result r = sanitizeBusiness(d, biz);
  Json &doc = r.clean;
  // This mode runs without a tunnel, so a section the caller sent is dropped even if the sanitizer
  // let it through.
  doc.erase("tun");
  int first = 0, last = 0;
  const int port = pickLocalPort(d, wanted, &first, &last);
  if (port == 0) {
    return Failure::Coded(codes::kPortExhausted, "本地端口全被占用了(试过 " + std::to_string(first) + "-" +
                                                     std::to_string(last) + "),请关掉别的代理软件再试");
  }
  doc["listen"] = std::string(kLoopback) + ":" + std::to_string(port);
  r.warnings.push_back("代收点模式:listen 只取端口(要 " + std::to_string(wanted) + ",实用 " + std::to_string(port) +
                       "),监听地址强制为 " + kLoopback);
  doc["external_controller_unix"] = d.cfg.paths.controlSock;
  doc["secret"] = secret;
  out->port = port;
  out->warnings = std::move(r.warnings);
  return finishInjection(doc, out);
}

// The filter keeps a reference to d and is owned by it, so it must not be used after the Daemon is
// gone.
void InstallConfigFilter(Daemon &d) { d.filter = std::make_shared<WhitelistFilter>(d); }

}  // namespace vesk
