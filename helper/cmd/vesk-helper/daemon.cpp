/*
 * Takes one connection from peer credentials to a written reply: the caller is checked before any
 * byte is read, then one command is parsed, tested for ownership if it changes something, and
 * dispatched. Failures travel as an Outcome, where empty means success, and become a Reply at the
 * end. The life cycle, verbs and system proxy are optional plug-ins, and a command whose plug-in
 * is absent answers a NotBuiltYet failure. The owner tests release rec.mu before returning, so the
 * owner can change between the first test and the action.
 */
#include "cmd/vesk-helper/daemon.h"

#include "base/log.h"
#include "base/text.h"

#include <fcntl.h>
#include <unistd.h>

#include <exception>
#include <utility>

namespace vesk {

namespace {

Reply failReply(const Outcome &f) {
  Reply r;
  r.ok = false;
  r.error = f ? f->text : "";
  r.code = ErrCode(f);
  return r;
}

std::string refusedLine(const std::string &cmd, const Caller &c, const std::string &why) {
  return "⛔ 指令 " + cmd + " 被拒(调用方 uid=" + std::to_string(c.uid) + " pid=" + std::to_string(c.pid) + "):" + why;
}

}  // namespace

Failure NotBuiltYet(const std::string &what) {
  return Failure::Plain("这个版本的小助手还不支持" + what + "(尚未接入)");
}

Daemon::Daemon(Config c, Sys s) : cfg(std::move(c)), sys(std::move(s)) { rec.coreBin = cfg.paths.coreBin; }

// Membership here decides whether serve applies the owner test and logs the command. A new command
// that alters the tunnel has to be added, or it reaches Dispatch without either.
bool Daemon::IsChangingCommand(const std::string &cmd) {
  return cmd == "start" || cmd == "stop" || cmd == "setMode" || cmd == "switchNode" || cmd == "unfixNode" ||
         cmd == "clearProxy";
}

Outcome Daemon::RequireOwner(const Caller &caller) {
  std::lock_guard lock(rec.mu);
  // With no owner recorded, any caller passes, so the first start isn't blocked.
  if (rec.hasOwner && rec.ownerUID != caller.uid) {
    return Failure::Coded(codes::kForeignOwner,
                          std::string(codes::kForeignOwner) + ": " + OwnerRefusal(rec.ownerUID, caller.uid));
  }
  return std::nullopt;
}

Outcome Daemon::RecheckOwner(const Caller &caller) {
  std::lock_guard lock(rec.mu);
  // The same test as RequireOwner, run again just before the action because another uid may have
  // claimed the tunnel since.
  if (rec.hasOwner && rec.ownerUID != caller.uid) {
    // Coded by its prefix alone, as the re-check at the action has it.
    return Failure::Plain(std::string(codes::kForeignOwner) + ": " + OwnerRefusal(rec.ownerUID, caller.uid));
  }
  return std::nullopt;
}

Reply Daemon::verbReply(const std::string &cmd, const std::string &arg, const std::string &oneKey, int64_t seq) {
  if (!verbs) return failReply(NotBuiltYet("内核控制指令 " + cmd));
  Reply r;
  r.ok = true;
  // The reply is ok whatever the verb returns, so a failed verb shows up in its data text and not
  // in the error field.
  r.data = verbs->ControlOne(cmd, arg, oneKey, seq);
  return r;
}

Reply Daemon::ownerVerb(const Caller &caller, const Command &cmd) {
  if (Outcome f = RecheckOwner(caller)) {
    Log(refusedLine(cmd.cmd, caller, f->text));
    return failReply(f);
  }
  return verbReply(cmd.cmd, cmd.arg, "", 0);
}

Reply Daemon::Dispatch(const Caller &caller, const Command &c) {
  const std::string &name = c.cmd;
  if (name == "version") {
    Reply r;
    r.ok = true;
    r.data = kHelperVersion;
    return r;
  }
  if (name == "start") {
    // A null life turns into a failure here, so the success path below can rely on the plug-in
    // being present.
    Outcome f =
        life ? life->StartWithOpts(caller, c.config, c.client, c.onlyIfIdle) : Outcome(NotBuiltYet("连接隧道(start)"));
    if (!f) {
      Reply r;
      r.ok = true;
      r.status = "running";
      return r;
    }
    Reply r = failReply(f);
    // The owner is passed on just for an occupied tunnel, and other failures leave the field
    // untouched.
    if (ErrCode(f) == codes::kTunnelOccupied && !f->owner.empty()) r.owner = f->owner;
    return r;
  }
  if (name == "stop") {
    bool skipped = false;
    Outcome f =
        life ? life->StopWith(caller, c.client, c.onlyIfOwner, &skipped) : Outcome(NotBuiltYet("断开隧道(stop)"));
    if (f) {
      Log(refusedLine("stop", caller, f->text));
      return failReply(f);
    }
    Reply r;
    r.ok = true;
    // The status is asked for after StopWith returns, so it reports the state the stop led to,
    // including a stop that was skipped.
    r.status = life->StatusStr();
    r.skipped = skipped;
    return r;
  }
  if (name == "status") {
    if (!life) return failReply(NotBuiltYet("隧道状态(status)"));
    Reply r;
    life->StatusReply(caller, r);
    return r;
  }
  if (name == "clearProxy") {
    Outcome f = RecheckOwner(caller);
    // The proxy is touched only when the owner re-check passed; either failure ends in the same
    // refusal below.
    if (!f) f = sysproxy ? sysproxy->ClearSystemProxy() : Outcome(NotBuiltYet("还原系统代理(clearProxy)"));
    if (f) {
      Log(refusedLine("clearProxy", caller, f->text));
      return failReply(f);
    }
    Reply r;
    r.ok = true;
    return r;
  }
  if (name == "setMode" || name == "switchNode" || name == "unfixNode") return ownerVerb(caller, c);
  if (name == "stats" || name == "delays" || name == "exitIP" || name == "urltest" || name == "urltestOne" ||
      name == "currentProxy" || name == "urltestCancel" || name == "urltestOneCancel") {
    return verbReply(name, c.arg, c.oneKey, c.seq);
  }
  Reply r;
  r.error = "unknown cmd: " + name;
  return r;
}

Reply Daemon::serve(int fd) {
  // Identity comes from the socket's peer credentials and not from the request, so a caller can't
  // claim another uid in its text.
  PeerCred pc = sys.peerCred(fd);
  if (!pc.error.empty()) {
    Log("⛔ 拒绝连接:读不出调用方身份:" + pc.error);
    Reply r;
    r.error = "unauthorized: 读不出调用方身份: " + pc.error;
    r.code = codes::kUnauthorized;
    return r;
  }
  const Caller caller{pc.uid, pc.pid};
  if (auto why = CallerRefusal(caller, sys.consoleUser())) {
    Log("⛔ " + *why);
    Reply r;
    r.error = "unauthorized: " + *why;
    r.code = codes::kUnauthorized;
    return r;
  }
  // The deadline is a fixed point in time computed once, so a client that sends its request in
  // small pieces doesn't extend it.
  RequestRead rr = ReadRequest(fd, kMaxRequestBytes, std::chrono::steady_clock::now() + cfg.timings.requestRead);
  std::string perr;
  std::optional<Command> cmd;
  if (rr.ok) cmd = ParseCommand(rr.text, &perr);
  if (!rr.ok || !cmd) {
    Reply r;
    r.error = "bad request: " + (rr.ok ? perr : rr.error);
    return r;
  }
  if (IsChangingCommand(cmd->cmd)) {
    // Root may stop any tunnel (the owner may have left the console); the
    // other changing commands stay with the owner.
    const bool rootStop = cmd->cmd == "stop" && caller.uid == 0;
    // An empty Outcome counts as passed, which is how a stop from uid 0 skips the owner test. A
    // start from uid 0 still goes through it.
    if (Outcome f = rootStop ? Outcome() : RequireOwner(caller)) {
      Log(refusedLine(cmd->cmd, caller, f->text));
      return failReply(f);
    }
    // The configuration is logged as present or absent and never by content, while the argument is
    // quoted.
    Log("收到指令 " + cmd->cmd + "(调用方 uid=" + std::to_string(caller.uid) + " pid=" + std::to_string(caller.pid) +
        ",带配置=" + BoolText(!IsBlank(cmd->config)) + ",参数=" + Quote(cmd->arg) + ")");
  }
  return Dispatch(caller, *cmd);
}

void Daemon::ServeConnection(int fd, bool nonBlocking) {
  // The read and write deadlines need a descriptor that doesn't block; F_GETFL keeps the other
  // flags as they are.
  if (!nonBlocking) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // Catching here guarantees that the close below runs and that one bad request doesn't take the
  // process down. The client then sees the connection end without a full reply.
  try {
    Reply r = serve(fd);
    WriteWithDeadline(fd, EncodeReply(r), std::chrono::steady_clock::now() + cfg.timings.replyWrite);
  } catch (const std::exception &e) {
    Log(std::string("⚠️ 处理请求时发生异常(已拦下,小助手继续运行): ") + e.what());
  } catch (...) {
    Log("⚠️ 处理请求时发生异常(已拦下,小助手继续运行): unknown exception");
  }
  ::close(fd);
}

// Has its own write timeout, busyWrite, and skips the credential check, so a refused connection
// costs little.
void Daemon::BusyReply(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  Reply r;
  r.error = "busy: 同时在线的连接已达上限 " + std::to_string(kMaxConcurrentConns) + ",请稍后再试";
  r.code = codes::kBusy;
  WriteWithDeadline(fd, EncodeReply(r), std::chrono::steady_clock::now() + cfg.timings.busyWrite);
  ::close(fd);
}

}  // namespace vesk
