#!/bin/bash
# Replaces the app bundle with a checked new one after the app has quit,
# reopens it, and rolls back when the new version does not keep running.
# The app writes this file into its stage folder S and runs it with /bin/bash.
#
#   swap.sh verify --target <.app> --stage <S> --expect-version <v>
#           [--log <file>] [--admin-prompt <text>]
#   swap.sh swap --pid <app pid> --target <.app> --stage <S> --expect-version <v>
#           --script-sha256 <SHA-256 of this file, from the app>
#           [--wait-secs <n, 60>] [--log <file>] [--admin-prompt <text>]
#   swap.sh admin-swap --src <new .app> --target <.app> --stage <S>
#           --expect-version <v> --user <uid:gid> [--owner <uid:gid>] [--log <file>]
#   swap.sh admin-rollback --target <.app> --backup <old bundle> --stage <S>
#           [--owner <uid:gid>] [--log <file>]
#
# The admin modes run as root through the password dialog; swap starts them
# itself, always from a root-owned copy of this file that matches the digest
# the app gave, never from S/swap.sh, which the user can still change.
#
# Exit codes: 0 done; 2 bad command line; 10 invalid package; 11 other bundle
# id; 12 signature; 13 version or build; 14 target is not an app; 20 called
# off, nothing changed; 21 failed, old bundle back in place; 22 password
# dialog cancelled; 23 new version did not keep running, rolled back; 24
# roll-back failed, old bundle kept aside (S/backup-path, the stage is kept).
#
# Files in S: new/ (the new bundle), ready and failed (written through a
# rename), cancelled (from the app), backup-path, certs/, old.app, reopen-*/.
#
# Runs on macOS's bash 3.2 with BSD tools: keep to what they accept.

# ---- tools and timings: begin ----
PATH=/usr/bin:/bin:/usr/sbin:/sbin
PLISTBUDDY=/usr/libexec/PlistBuddy
BASH_BIN=/bin/bash
ADMIN_TMP=/private/tmp
STEP=0.5
LAUNCH_LOOKS=60
ALIVE_LOOKS=6
ALIVE_SECS=3
KILL_GRACE=2
# ---- tools and timings: end ----

export PATH
umask 077

QUARANTINE=com.apple.quarantine
ROTATE_BYTES=1048576
USAGE='用法:swap.sh verify|swap --target <.app> --stage <目录> --log <文件> …(见文件头)'

# The root step's entry: copies the script named by $4 into a fresh root-owned
# folder, runs that copy only when its SHA-256 is $3, and removes the folder.
# Arguments: PATH, the folder for root's temporary files, the digest, the
# script, then the mode and its options.
# shellcheck disable=SC2016 # expanded by root's shell, not here
ADMIN_BOOT='PATH=$1; export PATH; umask 077
tmp=$2; want=$3; src=$4; shift 4
dir=$(mktemp -d "$tmp/quillon-swap.XXXXXXXX") || { echo "✗ 建不了管理员临时目录" >&2; exit 21; }
got=
if cat "$src" > "$dir/swap.sh"; then got=$(shasum -a 256 "$dir/swap.sh" | awk "{ print \$1 }"); fi
if [ -n "$want" ] && [ "$got" = "$want" ]; then
  "$BASH" "$dir/swap.sh" "$@"; rc=$?
else
  echo "✗ 换包脚本与 App 给的摘要不符,不以管理员身份运行" >&2; rc=21
fi
rm -rf "$dir"
exit $rc'

# Every argument reaches the shell in its quoted form; item 1 is the prompt.
APPLESCRIPT='on run argv
	set cmd to quoted form of (item 2 of argv)
	repeat with i from 3 to (count of argv)
		set cmd to cmd & " " & quoted form of (item i of argv)
	end repeat
	do shell script cmd with prompt (item 1 of argv) with administrator privileges
end run'

mode=
root_step=0
log_file=/dev/null
euid=$(id -u)

# ---- log ----

log() {
  if [ "$log_file" != /dev/null ]; then
    # The root step appends only to the plain file the user made, never
    # through a link.
    if [ "$root_step" = 0 ] || { [ -f "$log_file" ] && [ ! -L "$log_file" ]; }; then
      printf '%s [%s %s] %s\n' "$(date '+%Y-%m-%d %H:%M:%S')" "${mode:-?}" "$$" "$1" 2>/dev/null >>"$log_file"
    fi
  fi
  if [ "$mode" = verify ]; then
    printf '%s\n' "$1" >&2
  fi
}

rotate_log() {
  local size
  [ "$log_file" = /dev/null ] && return 0
  size=$(stat -f %z "$log_file" 2>/dev/null) || return 0
  case $size in '' | *[!0-9]*) return 0 ;; esac
  if [ "$size" -gt "$ROTATE_BYTES" ]; then
    mv -f "$log_file" "$log_file.1" 2>/dev/null
  fi
  return 0
}

usage_error() {
  printf '%s\n' "$1" >&2
  exit 2
}

# ---- small helpers ----

plist_get() {
  "$PLISTBUDDY" -c "Print :$2" "$1/Contents/Info.plist" 2>/dev/null
}

exists() {
  [ -e "$1" ] || [ -L "$1" ]
}

real_dir() {
  [ -d "$1" ] && [ ! -L "$1" ]
}

# Writes a line to a file through a fresh temporary name and a rename, so
# nobody sees half of it and a link planted at the name is replaced, not
# followed.
write_file() {
  local tmp
  tmp=$(mktemp "$1.XXXXXXXX" 2>/dev/null) || return 1
  if printf '%s\n' "$2" >"$tmp" 2>/dev/null && mv -f "$tmp" "$1" 2>/dev/null; then
    return 0
  fi
  rm -f "$tmp"
  return 1
}

# Prints 1, -1 or 0; fails unless both are dotted digit strings. Fields are
# compared as digit strings, so builds of any length and "08" compare right.
version_cmp() {
  QUILLON_UPDATE_VERSION_A=$1 QUILLON_UPDATE_VERSION_B=$2 awk 'BEGIN {
    a = ENVIRON["QUILLON_UPDATE_VERSION_A"]; b = ENVIRON["QUILLON_UPDATE_VERSION_B"]
    if (a !~ /^[0-9]+([.][0-9]+)*$/ || b !~ /^[0-9]+([.][0-9]+)*$/) exit 1
    na = split(a, x, "."); nb = split(b, y, ".")
    n = na > nb ? na : nb
    for (i = 1; i <= n; i++) {
      p = (i <= na) ? x[i] "" : ""; q = (i <= nb) ? y[i] "" : ""
      sub(/^0+/, "", p); sub(/^0+/, "", q)
      if (length(p) != length(q)) { r = (length(p) > length(q)) ? 1 : -1; print r; exit 0 }
      if (p != q) { r = (p > q) ? 1 : -1; print r; exit 0 }
    }
    print 0
  }'
}

# Ids of the processes whose executable is exactly $1, blank-separated. Fails
# when ps does, which never counts as "no processes".
proc_ids() {
  local out
  out=$(LC_ALL=en_US.UTF-8 ps -axww -o pid=,comm=) || return 1
  printf '%s\n' "$out" | QUILLON_UPDATE_EXE=$1 awk '
    {
      line = $0; sub(/^[ \t]+/, "", line)
      id = line; sub(/[ \t].*$/, "", id)
      rest = substr(line, length(id) + 1); sub(/^[ \t]+/, "", rest)
      if (id ~ /^[0-9]+$/ && rest == ENVIRON["QUILLON_UPDATE_EXE"]) ids = ids (ids == "" ? "" : " ") id
    }
    END { print ids }'
}

# ---- checks of the new bundle ----

# Sets NEW to the one real bundle in folder $1.
find_new_bundle() {
  local e count=0
  NEW=
  for e in "$1"/* "$1"/.*; do
    exists "$e" || continue
    case ${e##*/} in
      . | ..) ;;
      *.[aA][pP][pP])
        count=$((count + 1))
        NEW=$e
        ;;
    esac
  done
  [ "$count" = 1 ] && real_dir "$NEW"
}

archs_of() {
  local exe=$1 machine=$2 dev lipo='' out line
  if dev=$(xcode-select -p 2>/dev/null) && [ -n "$dev" ]; then
    if [ -f "$dev/usr/bin/lipo" ] && [ -x "$dev/usr/bin/lipo" ]; then
      lipo=$dev/usr/bin/lipo
    elif [ -f "$dev/Toolchains/XcodeDefault.xctoolchain/usr/bin/lipo" ] &&
      [ -x "$dev/Toolchains/XcodeDefault.xctoolchain/usr/bin/lipo" ]; then
      lipo=$dev/Toolchains/XcodeDefault.xctoolchain/usr/bin/lipo
    fi
  fi
  if [ -n "$lipo" ]; then
    out=$("$lipo" -archs "$exe" 2>/dev/null) || return 1
    [ -n "$out" ] || return 1
    printf '%s\n' "$out"
    return 0
  fi
  # codesign writes its display to stderr.
  out=$(codesign -d --verbose=4 --architecture "$machine" "$exe" 2>&1)
  line=$(printf '%s\n' "$out" | grep -E '^Format=(app bundle with )?Mach-O (thin|universal) \([A-Za-z0-9_ ]+\)$' | head -n 1)
  [ -n "$line" ] || return 1
  line=${line#*\(}
  printf '%s\n' "${line%\)}"
}

# Prints the SHA-256 of the bundle's leaf certificate, nothing for an ad-hoc
# signature; fails for an unsigned bundle.
leaf_fingerprint() {
  local bundle=$1 prefix=$2 i
  for i in 0 1 2 3 4; do
    rm -f "$prefix$i"
  done
  codesign -d "--extract-certificates=$prefix" "$bundle" >/dev/null 2>&1 || return 1
  if [ -s "${prefix}0" ]; then
    shasum -a 256 "${prefix}0" 2>/dev/null | awk '{ print $1 }'
  fi
  return 0
}

authority_of() {
  codesign -dvv "$1" 2>&1 | awk 'index($0, "Authority=") == 1 { print substr($0, 11); exit }'
}

# Judges the one bundle in folder $1 against the target, with the extracted
# certificates in folder $2. Logs the first failure and returns its code;
# leaves NEW and NEW_EXE set.
check_bundle() {
  local dir=$1 certs=$2 old_id new_id min current machine exe_path archs
  local short new_build old_build r old_fp new_fp new_auth old_auth
  NEW_EXE=
  if ! find_new_bundle "$dir"; then
    log "✗ 解开的包里不是恰好一个 .app"
    return 10
  fi
  if [ ! -f "$NEW/Contents/Info.plist" ]; then
    log "✗ 新包没有 Info.plist:$NEW"
    return 10
  fi
  old_id=$(plist_get "$target" CFBundleIdentifier) || old_id=
  if [ -z "$old_id" ]; then
    log "✗ 读不出旧包的 Bundle ID:$target/Contents/Info.plist"
    return 14
  fi
  new_id=$(plist_get "$NEW" CFBundleIdentifier) || new_id=
  if [ "$new_id" != "$old_id" ]; then
    log "✗ Bundle ID 不同:新包「$new_id」、旧包「$old_id」"
    return 11
  fi
  NEW_EXE=$(plist_get "$NEW" CFBundleExecutable) || NEW_EXE=
  case $NEW_EXE in
    '' | . | .. | */*)
      log "✗ 无效的 CFBundleExecutable"
      return 10
      ;;
  esac
  exe_path=$NEW/Contents/MacOS/$NEW_EXE
  if [ -L "$exe_path" ] || [ ! -f "$exe_path" ] || [ ! -x "$exe_path" ]; then
    log "✗ 新包没有可执行文件:Contents/MacOS/$NEW_EXE"
    return 10
  fi
  if min=$(plist_get "$NEW" LSMinimumSystemVersion); then
    current=$(SYSTEM_VERSION_COMPAT=0 sw_vers -productVersion 2>/dev/null)
    if ! r=$(version_cmp "$min" "$current"); then
      log "✗ 最低系统版本或当前系统版本无效:$min / $current"
      return 10
    fi
    if [ "$r" = 1 ]; then
      log "✗ 新版需要 macOS $min,当前 $current"
      return 10
    fi
  fi
  machine=$(uname -m 2>/dev/null)
  # A translated process still runs on Apple silicon.
  if [ "$(sysctl -n hw.optional.arm64 2>/dev/null)" = 1 ]; then
    machine=arm64
  fi
  case $machine in
    arm64 | x86_64) ;;
    *)
      log "✗ 无法识别本机架构:$machine"
      return 10
      ;;
  esac
  if ! archs=$(archs_of "$exe_path" "$machine"); then
    log "✗ 无法读取新包执行文件架构"
    return 10
  fi
  case " $archs " in
    *" $machine "*) ;;
    *)
      log "✗ 新包架构 $archs 不含本机 $machine"
      return 10
      ;;
  esac
  new_build=$(plist_get "$NEW" CFBundleVersion) || new_build=
  old_build=$(plist_get "$target" CFBundleVersion) || old_build=
  short=$(plist_get "$NEW" CFBundleShortVersionString) || short=
  log "新包 $new_id $short ($new_build),旧包构建号 $old_build"
  if ! r=$(version_cmp "$short" "$expect") || [ "$r" != 0 ]; then
    log "✗ 新包版本 $short 与面板版本 $expect 的数字段不同或不是数字版本"
    return 13
  fi
  if ! r=$(version_cmp "$new_build" "$old_build") || [ "$r" != 1 ]; then
    log "✗ 构建号必须为数字段且严格增长(新 $new_build / 旧 $old_build)"
    return 13
  fi
  if ! r=$(codesign --verify --deep --strict "$NEW" 2>&1); then
    log "✗ 新包签名校验没过:$r"
    return 12
  fi
  mkdir -p "$certs" 2>/dev/null || return 10
  if ! old_fp=$(leaf_fingerprint "$target" "$certs/old_"); then
    log "✗ 旧包没有签名,没有证书可比"
    return 12
  fi
  if ! new_fp=$(leaf_fingerprint "$NEW" "$certs/new_"); then
    log "✗ 读不出新包的签名"
    return 12
  fi
  if [ -z "$old_fp" ] || [ -z "$new_fp" ]; then
    log "✗ 没有证书可比(旧包「${old_fp:-ad-hoc}」、新包「${new_fp:-ad-hoc}」)"
    return 12
  fi
  new_auth=$(authority_of "$NEW")
  if [ "$new_fp" != "$old_fp" ]; then
    old_auth=$(authority_of "$target")
    log "✗ 签名证书与旧包不同:新包「$new_auth」$new_fp、旧包「$old_auth」$old_fp"
    return 12
  fi
  log "签名证书与旧包相同:$new_auth"
  log "✓ 新包校验通过:$NEW"
  return 0
}

# ---- stage, results ----

cancelled() {
  [ "$cancel_seen" = 1 ] || exists "$stage/cancelled"
}

clean_stage() {
  if exists "$stage/cancelled"; then
    cancel_seen=1
  fi
  rm -rf "$stage/new" "$stage/certs" "$stage/backup-path"
  rm -f "$stage/swap.sh" "$stage/ready" "$stage/ready.tmp" "$stage/failed.tmp" "$stage/cancelled"
  rmdir "$stage" 2>/dev/null
  return 0
}

write_failed() {
  if printf '%s\n' "$1" >"$stage/failed.tmp" 2>/dev/null && mv -f "$stage/failed.tmp" "$stage/failed" 2>/dev/null; then
    return 0
  fi
  rm -f "$stage/failed.tmp"
  return 1
}

write_result() {
  local tmp
  [ "$result_written" = 1 ] && return 0
  result_written=1
  cancelled && return 0
  [ "$log_file" = /dev/null ] && return 0
  tmp=$result_file.$$
  if printf '%s %s %s\n' "$1" "$(date +%s)" "$expect" >"$tmp" 2>/dev/null && mv -f "$tmp" "$result_file" 2>/dev/null; then
    return 0
  fi
  rm -f "$tmp"
  log "✗ 无法保存换包结果:$result_file"
  return 1
}

# Every exit of swap mode once ready was written leaves its result.
finish() {
  if [ "$ready_written" = 1 ]; then
    write_result "$1"
  fi
  exit "$1"
}

# ---- processes ----

target_idle() {
  local exe ids
  if exists "$stage/cancelled"; then
    log "换包前被叫停，什么都没动"
    return 1
  fi
  exe=$(plist_get "$target" CFBundleExecutable) || exe=
  case $exe in
    '' | . | .. | */*)
      log "✗ 读不出目标执行文件,不换包"
      return 1
      ;;
  esac
  if ! ids=$(proc_ids "$target/Contents/MacOS/$exe"); then
    log "✗ 无法检查目标进程,不换包"
    return 1
  fi
  if [ -n "$ids" ]; then
    log "✗ 旧版又被打开(pid $ids),不换包"
    return 1
  fi
  return 0
}

# Opens the swapped-in bundle and watches that its process appears and stays.
launch_check() {
  local exe=$target/Contents/MacOS/$NEW_EXE now id found='' i=0
  before_read=0
  if ! before_ids=$(proc_ids "$exe"); then
    log "✗ 无法读取打开前的进程"
    return 1
  fi
  before_read=1
  if ! open "$target" >>"$log_file" 2>&1; then
    log "✗ open 新版失败"
    return 1
  fi
  while [ "$i" -lt "$LAUNCH_LOOKS" ]; do
    if ! now=$(proc_ids "$exe"); then
      log "✗ 无法读取打开后的进程"
      return 1
    fi
    for id in $now; do
      case " $before_ids " in
        *" $id "*) ;;
        *)
          found=$id
          break
          ;;
      esac
    done
    [ -n "$found" ] && break
    i=$((i + 1))
    sleep "$STEP"
  done
  if [ -z "$found" ]; then
    log "✗ 打开后一直没看到新版的进程"
    return 1
  fi
  i=0
  while [ "$i" -lt "$ALIVE_LOOKS" ]; do
    sleep "$STEP"
    if ! now=$(proc_ids "$exe"); then
      log "✗ 无法读取打开后的进程"
      return 1
    fi
    case " $now " in
      *" $found "*) ;;
      *)
        log "✗ 新版打开后 $ALIVE_SECS 秒内就退出了"
        return 1
        ;;
    esac
    i=$((i + 1))
  done
  return 0
}

# TERM, then KILL, to the new executable's processes that appeared after the
# open. Ids are looked up again before the KILL, so a reused id is spared.
end_new_processes() {
  local exe=$target/Contents/MacOS/$NEW_EXE now id ids=
  now=$(proc_ids "$exe") || return 0
  for id in $now; do
    case " $before_ids " in
      *" $id "*) ;;
      *) ids="$ids $id" ;;
    esac
  done
  [ -n "$ids" ] || return 0
  for id in $ids; do
    kill -TERM "$id" 2>/dev/null
  done
  log "结束新版进程:$ids"
  sleep "$KILL_GRACE"
  now=$(proc_ids "$exe") || return 0
  for id in $ids; do
    case " $now " in
      *" $id "*) kill -KILL "$id" 2>/dev/null ;;
    esac
  done
  return 0
}

reopen_old() {
  if open "$target" >>"$log_file" 2>&1; then
    log "已重新打开旧版"
  else
    log "✗ 旧版也没能重新打开:$target"
  fi
}

# Opens a copy of a backup that could not be put back, so the user keeps a
# working app. The backup itself is never moved.
reopen_from_backup() {
  local b=$1 dir app
  write_result 24
  if ! real_dir "$b"; then
    log "✗ 找不到可打开的旧版备份:$b"
    return 1
  fi
  case $b in
    *.app) app=$b ;;
    *)
      if ! dir=$(mktemp -d "$stage/reopen-XXXXXXXX" 2>/dev/null); then
        log "✗ 无法创建旧版恢复目录:$stage"
        return 1
      fi
      app=$dir/old.app
      if ! ditto "$b" "$app" >/dev/null 2>&1; then
        rm -rf "$app"
        log "✗ 旧版备份拷不成 .app,原备份保留:$b"
        return 1
      fi
      ;;
  esac
  if open "$app" >>"$log_file" 2>&1; then
    log "已从备份打开旧版:$app"
  else
    log "✗ 旧版备份也没能打开:$app"
  fi
  return 0
}

# ---- moving bundles ----

# Puts the backup $1 back at the target.
restore() {
  local b=$1 d=${target%/*} n=${target##*/} bad copy='' src
  bad=$d/.$n.quillon-update-bad-$$
  if ! real_dir "$b"; then
    log "✗ 找不到旧包:$b"
    return 1
  fi
  if exists "$bad"; then
    log "✗ 回滚临时名已存在:$bad"
    return 1
  fi
  src=$b
  if [ "${b%/*}" != "$d" ]; then
    copy=$d/.$n.quillon-update-restore-$$
    if exists "$copy"; then
      log "✗ 回滚暂存名已存在:$copy"
      return 1
    fi
    if ! ditto "$b" "$copy" >/dev/null 2>&1; then
      rm -rf "$copy"
      log "✗ 旧包拷不回目标卷,原备份保留:$b"
      return 1
    fi
    src=$copy
  fi
  if exists "$target" && ! mv "$target" "$bad" 2>/dev/null; then
    log "✗ 挪不开新包:$target"
    [ -n "$copy" ] && rm -rf "$copy"
    return 1
  fi
  # mv into an existing folder would move inside it: only onto a free name.
  if exists "$target" || ! mv "$src" "$target" 2>/dev/null; then
    log "✗ 旧包挪不回去:$b → $target"
    if exists "$bad" && ! exists "$target"; then
      mv "$bad" "$target" 2>/dev/null
    fi
    [ -n "$copy" ] && rm -rf "$copy"
    return 1
  fi
  [ -n "$copy" ] && rm -rf "$b"
  rm -rf "$bad"
  log "已把旧包挪回 $target"
  return 0
}

# Moves the new bundle $1 to the target, giving it owner $2 when set, and the
# old bundle aside; every failed step is undone. Sets MOVED_BACKUP once the
# old bundle has left the target.
move_bundles() {
  local src=$1 own=$2 d=${target%/*} n=${target##*/} new old found st
  new=$d/.$n.quillon-update-new-$$
  old=$d/.$n.quillon-update-old-$$
  MOVED_BACKUP=
  if exists "$new" || exists "$old"; then
    log "✗ 临时名被占用:$new / $old"
    return 1
  fi
  if ! mv "$src" "$new" 2>/dev/null; then
    log "✗ ① 新包挪不进 $d"
    rm -rf "$new"
    return 1
  fi
  if [ -n "$own" ] && ! chown -R "$own" "$new" 2>/dev/null; then
    log "✗ ① 改不了新包的属主($own)"
    rm -rf "$new"
    return 1
  fi
  if ! mv "$target" "$old" 2>/dev/null; then
    log "✗ ② 旧包挪不开:$target"
    rm -rf "$new"
    return 1
  fi
  MOVED_BACKUP=$old
  write_file "$stage/backup-path" "$old"
  if exists "$target" || ! mv "$new" "$target" 2>/dev/null; then
    log "✗ ③ 新包放不进原路径,复原"
    if ! exists "$target"; then
      mv "$old" "$target" 2>/dev/null
    fi
    rm -rf "$new"
    return 1
  fi
  log "已换包:旧包暂存在 $old"
  found=$(find "$target" -xattrname "$QUARANTINE" -print 2>/dev/null)
  st=$?
  if [ "$st" = 0 ] && [ -n "$found" ]; then
    log "新包带 $QUARANTINE,去掉"
    if ! xattr -dr "$QUARANTINE" "$target" 2>/dev/null; then
      log "✗ ④ 去隔离标记失败,复原"
      restore "$old"
      return 1
    fi
    found=$(find "$target" -xattrname "$QUARANTINE" -print 2>/dev/null)
    st=$?
  fi
  if [ "$st" != 0 ] || [ -n "$found" ]; then
    log "✗ ④ 隔离标记仍在或无法检查,复原"
    restore "$old"
    return 1
  fi
  log "新包没有隔离标记"
  return 0
}

# ---- the root step ----

# Runs a root mode through the password dialog; sets ADMIN_STATUS and
# ADMIN_OUT (osascript's output, the failing command's among it).
admin_run() {
  ADMIN_OUT=$(osascript -e "$APPLESCRIPT" -- "$prompt" "$BASH_BIN" -c "$ADMIN_BOOT" quillon-swap-admin \
    "$PATH" "$ADMIN_TMP" "$script_sha" "$self" "$@" 2>&1)
  ADMIN_STATUS=$?
}

# ---- command line ----

target=
stage=
pid=
wait_secs=60
expect=
prompt='需要管理员权限来完成更新。'
src=
owner=
user_ids=
backup=
script_sha=

[ $# -gt 0 ] || usage_error "$USAGE"
mode=$1
shift
while [ $# -gt 0 ]; do
  opt=$1
  case $opt in
    --target | --stage | --log | --pid | --wait-secs | --expect-version | --admin-prompt | --src | --owner | --user | --backup | --script-sha256) ;;
    *) usage_error "不认识的参数:$opt" ;;
  esac
  [ $# -ge 2 ] || usage_error "$opt 缺参数值"
  val=$2
  shift 2
  case $opt in
    --target) target=${val%/} ;;
    --stage) stage=${val%/} ;;
    --log) log_file=$val ;;
    --pid) pid=$val ;;
    --wait-secs) wait_secs=$val ;;
    --expect-version) expect=$val ;;
    --admin-prompt) prompt=$val ;;
    --src) src=${val%/} ;;
    --owner) owner=$val ;;
    --user) user_ids=$val ;;
    --backup) backup=${val%/} ;;
    --script-sha256) script_sha=$val ;;
  esac
done
[ -n "$log_file" ] || log_file=/dev/null

self=$0
case $self in
  /*) ;;
  *) self=$PWD/$self ;;
esac

case $target in
  /*.[aA][pP][pP]) ;;
  *) usage_error "--target 要给 .app 的绝对路径:$target" ;;
esac
case $stage in
  /?*/?*) ;;
  *) usage_error "--stage 要给绝对路径:$stage" ;;
esac
case $wait_secs in
  '' | *[!0-9]*) usage_error "--wait-secs 要给秒数" ;;
esac

case $log_file in
  */*) log_dir=${log_file%/*} ;;
  *) log_dir=. ;;
esac
log_dir=${log_dir:-/}
result_file=$log_dir/update-swap.result
case $mode in
  admin-*) root_step=1 ;;
esac
# The user makes the log, so it is the user's before the root step appends.
if [ "$log_file" != /dev/null ] && [ "$root_step" = 0 ]; then
  mkdir -p "$log_dir" 2>/dev/null
  touch "$log_file" 2>/dev/null
fi

ids_ok() {
  case $1 in
    *[!0-9:]* | :* | *: | *:*:* | '') return 1 ;;
    *:*) return 0 ;;
  esac
  return 1
}

case $mode in
  verify)
    [ -n "$expect" ] || usage_error "$USAGE"
    ;;
  swap)
    case $pid in
      '' | 0* | *[!0-9]*) usage_error "--pid 要给旧 App 的进程号" ;;
    esac
    [ -n "$expect" ] || usage_error "$USAGE"
    case $script_sha in
      *[!0-9a-f]* | '') usage_error "--script-sha256 要给换包脚本的 SHA-256" ;;
    esac
    [ ${#script_sha} = 64 ] || usage_error "--script-sha256 要给换包脚本的 SHA-256"
    ;;
  admin-swap)
    { [ -n "$src" ] && [ -n "$user_ids" ] && [ -n "$expect" ]; } || usage_error "$USAGE"
    case $src in /*) ;; *) usage_error "--src 要给绝对路径:$src" ;; esac
    ids_ok "$user_ids" || usage_error "--user 要给 uid:gid"
    ;;
  admin-rollback)
    [ -n "$backup" ] || usage_error "$USAGE"
    case $backup in /*) ;; *) usage_error "--backup 要给绝对路径:$backup" ;; esac
    ;;
  *)
    usage_error "$USAGE"
    ;;
esac
if [ -n "$owner" ] && ! ids_ok "$owner"; then
  usage_error "--owner 要给 uid:gid"
fi

ready_written=0
result_written=0
cancel_seen=0

# ---- verify ----

if [ "$mode" = verify ]; then
  rotate_log
  log "==== 校验:$stage/new → $target"
  if [ ! -f "$target/Contents/Info.plist" ]; then
    log "✗ 目标不是一个 .app:$target"
    exit 14
  fi
  check_bundle "$stage/new" "$stage/certs"
  exit $?
fi

# ---- admin-swap (root) ----

if [ "$mode" = admin-swap ]; then
  log "以 uid $euid 跑「挪旧放新去标记」"
  # The user can still change S/new: check and move a copy only root can reach.
  if ! work=$(mktemp -d "$ADMIN_TMP/quillon-new.XXXXXXXX" 2>/dev/null); then
    log "✗ 建不了管理员暂存目录"
    exit 21
  fi
  trap 'rm -rf "$work"' EXIT
  if ! real_dir "$src" || ! mkdir "$work/new" 2>/dev/null || ! ditto "$src" "$work/new/${src##*/}" >/dev/null 2>&1; then
    log "✗ 新包拷不进管理员暂存目录:$src"
    exit 21
  fi
  if ! check_bundle "$work/new" "$work/certs"; then
    log "✗ 管理员暂存的新包再次校验没过,什么都没动"
    exit 21
  fi
  target_idle || exit 21
  if ! move_bundles "$NEW" "$owner"; then
    if [ -n "$MOVED_BACKUP" ] && real_dir "$MOVED_BACKUP"; then
      log "✗ 换包失败且旧包未能复原,保留:$MOVED_BACKUP"
      exit 24
    fi
    exit 21
  fi
  backup=$MOVED_BACKUP
  dest=$stage/old.app
  exists "$dest" && dest=$stage/old-$$.app
  # -h: a link the user puts at dest meanwhile is not a folder to move into.
  if ! exists "$dest" && mv -h "$backup" "$dest" 2>/dev/null; then
    backup=$dest
    chown -R "$user_ids" "$backup" 2>/dev/null || log "⚠️ 改不了旧包的属主,之后可能删不掉:$backup"
  else
    log "⚠️ 旧包挪不进暂存目录,留在 $backup"
  fi
  if ! write_file "$stage/backup-path" "$backup"; then
    log "✗ 无法记录旧包位置:$backup"
    restore "$backup" || exit 24
    exit 21
  fi
  # -h: the user can swap the file for a link before this runs.
  chown -h "$user_ids" "$stage/backup-path" 2>/dev/null
  exit 0
fi

# ---- admin-rollback (root) ----

if [ "$mode" = admin-rollback ]; then
  log "以 uid $euid 回滚"
  restore "$backup" || exit 24
  if [ -n "$owner" ]; then
    chown -R "$owner" "$target" 2>/dev/null
  fi
  exit 0
fi

# ---- swap ----

rotate_log
log "==== 换包开始:目标 $target,旧进程 $pid,暂存 $stage"
if [ "$log_file" != /dev/null ]; then
  rm -f "$result_file" 2>/dev/null
  if exists "$result_file"; then
    write_failed 21
    log "✗ 清不掉上次换包结果,旧 App 保持运行"
    clean_stage
    exit 21
  fi
fi

# shellcheck disable=SC2317 # run by the trap
called_off() {
  # A signal can land between the rename of ready and the flag; the file is what the app saw.
  if [ -f "$stage/ready" ]; then
    ready_written=1
  fi
  log "换包前被叫停，什么都没动"
  clean_stage
  finish 20
}
trap called_off TERM INT HUP

check_bundle "$stage/new" "$stage/certs"
rc=$?
if [ "$rc" != 0 ]; then
  write_failed "$rc"
  log "✗ 二次校验没过,旧 App 保持运行"
  clean_stage
  exit "$rc"
fi

if printf '%s\n' "$$" >"$stage/ready.tmp" 2>/dev/null && mv -f "$stage/ready.tmp" "$stage/ready" 2>/dev/null; then
  ready_written=1
else
  rm -f "$stage/ready.tmp"
  write_failed 21
  log "✗ 无法写入 ready,旧 App 保持运行"
  clean_stage
  exit 21
fi

# Wait for the app to end; a cancel file stops the wait like a time-out.
started=$SECONDS
outcome=
while :; do
  if exists "$stage/cancelled"; then
    outcome=cancelled
    break
  fi
  if ! kill -0 "$pid" 2>/dev/null; then
    outcome=gone
    break
  fi
  if [ $((SECONDS - started)) -gt "$wait_secs" ]; then
    outcome=timeout
    break
  fi
  sleep "$STEP"
done
if [ "$outcome" = cancelled ] || exists "$stage/cancelled"; then
  log "换包前被叫停，什么都没动"
  clean_stage
  finish 20
fi
if [ "$outcome" = timeout ]; then
  log "✗ 旧 App(pid $pid)$wait_secs 秒还没退出:什么都没动"
  clean_stage
  finish 20
fi

# Committed: from here a signal must not leave a half-done swap.
trap '' TERM INT HUP
log "旧 App 已退出"
target_owner=$(stat -f '%u:%g' "$target" 2>/dev/null) || target_owner=
user_ids=$euid:$(id -g)

need_admin=0
if [ ! -w "${target%/*}/" ]; then
  need_admin=1
elif ! others=$(find "$target" ! -user "$euid" -print 2>/dev/null) || [ -n "$others" ]; then
  need_admin=1
fi

admin_used=0
if [ "$need_admin" = 1 ]; then
  admin_used=1
  log "目标所在目录不可写或旧包里有别的用户的文件($target_owner)→「挪旧放新去标记」以管理员身份跑(弹一次密码框)"
  set -- admin-swap --src "$NEW" --target "$target" --stage "$stage" --expect-version "$expect" \
    --user "$user_ids" --log "$log_file"
  [ -n "$target_owner" ] && set -- "$@" --owner "$target_owner"
  admin_run "$@"
  if [ "$ADMIN_STATUS" != 0 ]; then
    left=$(cat "$stage/backup-path" 2>/dev/null)
    if [ -n "$left" ] && real_dir "$left"; then
      log "✗ 管理员换包失败,旧包仍在 $left;保留暂存目录待恢复"
      reopen_from_backup "$left"
      finish 24
    fi
    case $ADMIN_OUT in
      *-128*)
        code=22
        log "用户取消了管理员密码框:$ADMIN_OUT"
        ;;
      *)
        code=21
        log "✗ 管理员那段失败($ADMIN_STATUS):$ADMIN_OUT"
        ;;
    esac
    write_result "$code"
    reopen_old
    clean_stage
    finish "$code"
  fi
  backup=$(cat "$stage/backup-path" 2>/dev/null)
else
  if ! target_idle; then
    write_result 21
    reopen_old
    clean_stage
    finish 21
  fi
  if ! move_bundles "$NEW" ""; then
    if [ -n "$MOVED_BACKUP" ] && real_dir "$MOVED_BACKUP"; then
      log "✗ 旧包尚未复原,保留:$MOVED_BACKUP"
      finish 24
    fi
    write_result 21
    reopen_old
    clean_stage
    finish 21
  fi
  backup=$MOVED_BACKUP
fi

if launch_check; then
  log "✓ 新版已打开、在跑"
  rm -rf "$backup" 2>/dev/null
  if exists "$backup"; then
    log "⚠️ 旧包没删干净:$backup"
  fi
  clean_stage
  log "==== 换包完成"
  finish 0
fi

log "✗ 新版没起来,回滚"
if [ "$before_read" = 1 ]; then
  end_new_processes
fi
if [ "$admin_used" = 1 ]; then
  set -- admin-rollback --target "$target" --backup "$backup" --stage "$stage" --log "$log_file"
  [ -n "$target_owner" ] && set -- "$@" --owner "$target_owner"
  admin_run "$@"
  rolled=$ADMIN_STATUS
  if [ "$rolled" != 0 ]; then
    log "✗ 管理员回滚失败($ADMIN_STATUS):$ADMIN_OUT"
  fi
else
  restore "$backup"
  rolled=$?
fi
if [ "$rolled" != 0 ]; then
  log "✗✗ 回滚失败:旧包在 $backup,目标 $target"
  if [ "$admin_used" = 1 ]; then
    reopen_from_backup "$backup"
  fi
  finish 24
fi
write_result 23
reopen_old
clean_stage
finish 23
