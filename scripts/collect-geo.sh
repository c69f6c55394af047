#!/usr/bin/env bash
# collect-geo.sh: writes the nine geographic rule lists.
#
#   scripts/collect-geo.sh [--out DIR] [--version V | --csv-dir DIR]
#
# The lists go to DIR (default app/assets/rulesets, the committed copy). The app
# compiles that folder into its assets (":/assets/rulesets/<name>") and hands the
# files to the host; the build places the same files as geo/ beside vesk-helper,
# which seeds its geographic folder from there. Commit the result, then rebuild.
#
#   --version V    the npm version of @ip-location-db/geo-whois-asn-country to fetch
#                  (default: the one the committed files came from; "latest" moves on)
#   --csv-dir DIR  read geo-whois-asn-country-ipv4.csv and -ipv6.csv from DIR instead
#                  of fetching the package
#
# Needs npm (to fetch the address data) and a C++20 compiler (the range-to-prefix
# step is scripts/geo, built here). Nothing in DIR changes unless every list was
# made without a fault.
#
# Line format of every file: UTF-8 text, one entry a line, each line ending in a
# line feed, no blank lines and no comments, sorted and without duplicates.
#   geosite-r1-*.txt  domain suffixes in lower case ("example.com" matches
#                     example.com and every name under it; "cn" every name under
#                     .cn), in byte order; no entry lies under another entry of the
#                     same list or of a list that comes before it in the rules.
#   geoip-r1-*.txt    CIDR prefixes, IPv4 ("1.0.1.0/24") before IPv6
#                     ("2400:3200::/32", compressed, lower case), each family by
#                     address; the fewest prefixes that cover exactly the data.
#
# The lists, in the order the rules try them (the first match decides; what
# none matches goes to the proxy):
#
#   geosite-r1-ai          proxy   AI services that refuse users or addresses from mainland
#                                  China: an entry qualifies when the provider's own list of
#                                  supported regions leaves mainland China out.
#   geosite-r1-appleproxy  proxy   Apple services that are not offered in mainland China
#                                  (Apple TV+, Apple News, Apple Books, iCloud Private Relay):
#                                  an entry qualifies when the service is missing from the
#                                  mainland storefront; ahead of appledirect.
#   geosite-r1-intl        proxy   international services blocked in mainland China or
#                                  refusing mainland visitors (Google, YouTube, Meta, X,
#                                  Telegram, Wikipedia, ...): an entry qualifies when the
#                                  service's own domains do not open from the mainland; ahead
#                                  of every DIRECT list.
#   geosite-r1-vendorcn    DIRECT  foreign companies' hosts served from inside mainland China
#                                  (their mainland CDNs, regions or licensed operators): an
#                                  entry qualifies when it is not under .cn (cn holds those)
#                                  and the mainland resolver answers it with mainland
#                                  addresses. Resolved by the mainland resolver.
#   geosite-r1-appledirect DIRECT  Apple content hosts served from mainland CDNs (software
#                                  updates, App Store media): an entry qualifies when it
#                                  carries downloads or static content that Apple serves
#                                  from mainland edges. Resolved by the mainland resolver.
#   geosite-r1-notcn       proxy   well-known sites outside mainland China that open there but
#                                  slowly or unreliably (developer services, foreign shops and
#                                  media): an entry qualifies when the site is served from
#                                  outside the mainland and is not blocked (intl holds those).
#   geosite-r1-cn          DIRECT  the cn suffix and the major mainland services outside it
#                                  (search, chat, shops, video, news, maps, their CDNs): an
#                                  entry qualifies when a mainland company serves it from the
#                                  mainland. Resolved by the mainland resolver.
#   geoip-r1-telegram      proxy   the address ranges Telegram publishes for its servers
#                                  (its apps also connect to bare addresses).
#   geoip-r1-cn            DIRECT  every range the data places in mainland China (country CN).
#
# Sources:
#   geoip-r1-cn        npm package @ip-location-db/geo-whois-asn-country, version
#                      2.3.2026061719 (2026-06-17), published under CC0-1.0; its WHOIS part
#                      comes from the five regional registries through the NRO, licensed
#                      CC BY 4.0 (attribution: nro.net). The package's README says its npm
#                      releases stop; later data is published outside npm only.
#   geoip-r1-telegram  Telegram's published list, https://core.telegram.org/resources/cidr.txt,
#                      written in below as it stood in 2024 (unchanged since 2023); checked on
#                      2026-12-17 against the routing data of npm @ip-location-db/asn
#                      2.3.2026061719, where every IPv4 entry is announced by a Telegram AS.
#   geosite-r1-*       curated here by the app's developers, 2026-12.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=$repo/app/assets/rulesets
version=2.3.2026061719
csv_dir=""

die() { echo "collect-geo: $*" >&2; exit 1; }

while [ $# -gt 0 ]; do
  case "$1" in
    --out) out=${2:?--out needs a folder}; shift 2 ;;
    --version) version=${2:?--version needs a version}; shift 2 ;;
    --csv-dir) csv_dir=${2:?--csv-dir needs a folder}; shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown option $1 (try --help)" ;;
  esac
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stage=$work/out
mkdir -p "$stage"

cxx=${CXX:-$(command -v c++ || command -v g++ || true)}
[ -n "$cxx" ] || die "no C++ compiler (apt-get install g++)"
"$cxx" -std=c++20 -O2 -o "$work/geo-lists" "$repo/scripts/geo/geo_lists.cpp" "$repo/scripts/geo/main.cpp" \
  || die "could not build scripts/geo"

# ---- geoip-r1-cn
if [ -z "$csv_dir" ]; then
  command -v npm >/dev/null || die "npm is missing (apt-get install npm), or pass --csv-dir"
  echo "collect-geo: fetching @ip-location-db/geo-whois-asn-country@$version" >&2
  (cd "$work" && npm pack --silent "@ip-location-db/geo-whois-asn-country@$version" >/dev/null) \
    || die "npm could not fetch @ip-location-db/geo-whois-asn-country@$version"
  tar -xzf "$work"/ip-location-db-geo-whois-asn-country-*.tgz -C "$work"
  csv_dir=$work/package
  echo "collect-geo: address data $(sed -n 's/.*"version": *"\([^"]*\)".*/\1/p' "$csv_dir/package.json")" >&2
fi
for f in geo-whois-asn-country-ipv4.csv geo-whois-asn-country-ipv6.csv; do
  [ -f "$csv_dir/$f" ] || die "$csv_dir/$f is missing"
done
"$work/geo-lists" ranges CN "$csv_dir/geo-whois-asn-country-ipv4.csv" "$csv_dir/geo-whois-asn-country-ipv6.csv" \
  >"$stage/geoip-r1-cn.txt" || die "geoip-r1-cn: the address data has faults"

# ---- geoip-r1-telegram
cat >"$work/telegram.txt" <<'EOF'
91.108.56.0/22
91.108.4.0/22
91.108.8.0/22
91.108.16.0/22
91.108.12.0/22
149.154.160.0/20
91.105.192.0/23
91.108.20.0/22
185.76.151.0/24
2001:b28:f23d::/48
2001:b28:f23f::/48
2001:67c:4e8::/48
2001:b28:f23c::/48
2a0a:f280::/32
EOF
"$work/geo-lists" prefixes "$work/telegram.txt" >"$stage/geoip-r1-telegram.txt" || die "geoip-r1-telegram has faults"

# ---- geosite-r1-ai
cat >"$work/ai" <<'EOF'
# OpenAI (ChatGPT, the API, Sora): mainland China and Hong Kong are not supported.
chat.com
chatgpt.com
oaistatic.com
oaiusercontent.com
openai.com
sora.com
# Anthropic (Claude): mainland China is not a supported region.
anthropic.com
claude.ai
claude.com
claudeusercontent.com
# Google Gemini and its API, AI Studio, NotebookLM: not offered in mainland China.
aistudio.google.com
gemini.google.com
generativelanguage.googleapis.com
notebooklm.google.com
# xAI (Grok), Meta AI, Microsoft Copilot: not offered in mainland China.
grok.com
x.ai
meta.ai
copilot.microsoft.com
EOF

# ---- geosite-r1-appleproxy
cat >"$work/appleproxy" <<'EOF'
# Apple TV+ and the TV app's store.
tv.apple.com
# Apple News.
apple.news
news-assets.apple.com
news-edge.apple.com
news-events.apple.com
# Apple Books store.
books.apple.com
# iCloud Private Relay.
mask-api.icloud.com
mask-h2.icloud.com
mask.icloud.com
EOF

# ---- geosite-r1-intl
cat >"$work/intl" <<'EOF'
# Google and YouTube.
blogger.com
blogspot.com
g.co
ggpht.com
gmail.com
goo.gl
google.com
google.com.hk
googleapis.com
googlesource.com
googleusercontent.com
googlevideo.com
gstatic.com
withgoogle.com
youtu.be
youtube-nocookie.com
youtube.com
ytimg.com
# Meta.
cdninstagram.com
facebook.com
facebook.net
fb.com
fbcdn.net
instagram.com
messenger.com
threads.net
whatsapp.com
whatsapp.net
# X.
t.co
twimg.com
twitter.com
x.com
# Telegram.
t.me
telegram.me
telegram.org
telesco.pe
tdesktop.com
# Other messengers and social networks.
discord.com
discord.gg
discord.media
discordapp.com
discordapp.net
kakao.com
line.me
pinimg.com
pinterest.com
quora.com
reddit.com
redd.it
redditmedia.com
redditstatic.com
signal.org
tumblr.com
# Video, pictures and streaming.
dailymotion.com
flickr.com
imgur.com
pixiv.net
soundcloud.com
tiktok.com
tiktokcdn.com
tiktokv.com
ttvnw.net
twitch.tv
vimeo.com
vimeocdn.com
# Knowledge, writing, storage and software.
archive.org
disqus.com
docker.com
docker.io
dropbox.com
dropboxusercontent.com
duckduckgo.com
huggingface.co
medium.com
proton.me
protonmail.com
scribd.com
slideshare.net
steamcommunity.com
torproject.org
wikimedia.org
wikipedia.org
wordpress.com
# News.
bbc.co.uk
bbc.com
bloomberg.com
dw.com
nytimes.com
nyt.com
reuters.com
rfa.org
theguardian.com
voanews.com
washingtonpost.com
wsj.com
EOF

# ---- geosite-r1-vendorcn
cat >"$work/vendorcn" <<'EOF'
# Bing's mainland edition.
cn.bing.com
# Windows Update and Microsoft Store downloads, served from mainland CDN edges.
dl.delivery.mp.microsoft.com
windowsupdate.com
# Steam China (Perfect World).
steamchina.com
EOF

# ---- geosite-r1-appledirect
cat >"$work/appledirect" <<'EOF'
# Apple's CDN edges.
aaplimg.com
cdn-apple.com
# App Store and iTunes media.
mzstatic.com
# Software updates, installers and recovery images.
adcdownload.apple.com
appldnld.apple.com
mesu.apple.com
oscdn.apple.com
osrecovery.apple.com
swcdn.apple.com
swdist.apple.com
swscan.apple.com
EOF

# ---- geosite-r1-notcn
cat >"$work/notcn" <<'EOF'
# Developer services.
crates.io
github.com
github.io
githubassets.com
githubusercontent.com
gitlab.com
npmjs.com
npmjs.org
pypi.org
pythonhosted.org
rust-lang.org
sourceforge.net
stackexchange.com
stackoverflow.com
# Work and hosting.
cloudflare.com
linkedin.com
notion.so
slack.com
zoom.us
# Shops and payments.
amazon.com
ebay.com
paypal.com
steampowered.com
# Streaming.
netflix.com
nflxvideo.net
spotify.com
EOF

# ---- geosite-r1-cn
cat >"$work/cn" <<'EOF'
# Every name under .cn.
cn
# Search, portals and news.
baidu.com
bdimg.com
bdstatic.com
cctv.com
ifeng.com
sina.com
sogou.com
sohu.com
so.com
xinhuanet.com
# Tencent: chat, games, cloud.
gtimg.com
myqcloud.com
qcloud.com
qq.com
tencent.com
weiyun.com
# Alibaba: shops, payments, cloud, maps.
1688.com
alicdn.com
alipay.com
alipayobjects.com
aliyun.com
aliyuncs.com
amap.com
autonavi.com
dingtalk.com
mmstat.com
taobao.com
taobaocdn.com
tmall.com
# ByteDance.
bytedance.com
douyin.com
douyinpic.com
douyinvod.com
pstatp.com
snssdk.com
toutiao.com
# Shops, travel and services.
ctrip.com
dianping.com
ele.me
jd.com
jdcloud.com
360buyimg.com
meituan.com
meituan.net
pinduoduo.com
smzdm.com
suning.com
vip.com
yangkeduo.com
# Social, video and music.
bilibili.com
biliapi.net
bilivideo.com
douban.com
doubanio.com
hdslb.com
iqiyi.com
iqiyipic.com
kuaishou.com
kugou.com
mgtv.com
weibo.com
weibocdn.com
xhscdn.com
xiaohongshu.com
ximalaya.com
youku.com
ykimg.com
zhihu.com
zhimg.com
# Mail and portals of NetEase.
126.com
126.net
127.net
163.com
netease.com
# Phones and devices.
hicloud.com
huawei.com
huaweicloud.com
mi.com
miui.com
oppo.com
vmall.com
xiaomi.com
# Developers and security.
360.com
cnblogs.com
csdn.net
gitee.com
# Cloud storage and CDNs.
baidubce.com
bcebos.com
qiniu.com
qiniucdn.com
upyun.com
EOF

lists=(ai appleproxy intl vendorcn appledirect notcn cn)
specs=()
for l in "${lists[@]}"; do specs+=("geosite-r1-$l.txt=$work/$l"); done
"$work/geo-lists" domains "$stage" "${specs[@]}" || die "the domain lists have faults"

# ---- all nine made: put them in place together
names=(geosite-r1-ai.txt geosite-r1-appleproxy.txt geosite-r1-intl.txt geosite-r1-vendorcn.txt
       geosite-r1-appledirect.txt geosite-r1-notcn.txt geosite-r1-cn.txt geoip-r1-cn.txt geoip-r1-telegram.txt)
for n in "${names[@]}"; do [ -s "$stage/$n" ] || die "$n came out empty"; done
mkdir -p "$out"
for n in "${names[@]}"; do
  cp "$stage/$n" "$out/.$n.new"
  mv -f "$out/.$n.new" "$out/$n"
  printf 'collect-geo: %-28s %6d lines\n' "$n" "$(wc -l <"$out/$n")" >&2
done
