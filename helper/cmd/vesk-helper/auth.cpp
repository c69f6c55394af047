/*
 * Decides whether a caller may drive the tunnel and words the refusals. CallerRefusal returns
 * nothing for a pass, so its result is verdict and message in one, while OwnerRefusal compares
 * nothing and leaves that test to its caller.
 */
#include "cmd/vesk-helper/auth.h"

namespace vesk {

std::optional<std::string> CallerRefusal(const Caller &c, const ConsoleUser &console) {
  const std::string who = "拒绝:调用方 uid=" + std::to_string(c.uid) + "(pid=" + std::to_string(c.pid) + ")";
  if (c.uid == 0) return std::nullopt;
  if (!console.ok()) {
    return who + ",而读不到当前控制台登录用户(" + console.error +
           ")—— 没法确认它是坐在这台机器跟前的人,这种时候只接受 root";
  }
  // A non-root caller would fail the comparison below too; this branch only gives it a more
  // fitting reason.
  if (console.uid == 0) {
    return who + ",但现在没有控制台登录用户(登录窗口/无人登录)—— 这种时候只接受 root";
  }
  if (c.uid != console.uid) {
    return who + ",而坐在这台机器跟前的是 uid=" + std::to_string(console.uid) +
           " —— 不是当前登录用户也不是 root,不许驱动隧道";
  }
  return std::nullopt;
}

std::string OwnerRefusal(uint32_t ownerUid, uint32_t callerUid) {
  return "隧道正归另一个登录用户(uid=" + std::to_string(ownerUid) + ")使用,uid=" + std::to_string(callerUid) +
         " 不能动它 —— 请让那个用户自己断开,或注销他的会话";
}

}  // namespace vesk
