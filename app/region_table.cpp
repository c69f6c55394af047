/*
 * Turns a node name into a region code, and a code into the path of its flag picture. regionCodeOf
 * goes by a leading flag emoji first, then the words of the name, then a flag further in. The
 * words pass through matchRegionCode, which remembers answers per thread, to computeRegion: it
 * strips domains and handles, turns separators into spaces, upper-cases, blanks carrier names and
 * lets pickRegion choose among the alias hits. That order matters, since domains are told by their
 * dots and case while the aliases are upper-case and spaced. The lookup tables are built once and
 * only read afterwards, so threads share them.
 */
#include "region_table.h"

#include "model_text.h"

#include <QHash>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

namespace quillon {

namespace {

// Both pointers refer to string literals, so the tables cost nothing to build until Tables copies
// them into Qt strings.
struct AliasEntry {
  const char16_t *alias;
  const char16_t *code;
};

// Alias data: region names as node names write them.
const AliasEntry kChineseAliases[] = {
    {u"香港", u"HK"},       {u"港岛", u"HK"},       {u"九龙", u"HK"},       {u"九龍", u"HK"},
    {u"中国香港", u"HK"},   {u"中國香港", u"HK"},   {u"广港", u"HK"},       {u"廣港", u"HK"},
    {u"深港", u"HK"},       {u"莞港", u"HK"},       {u"沪港", u"HK"},       {u"滬港", u"HK"},
    {u"港专", u"HK"},       {u"港專", u"HK"},       {u"中国台湾", u"TW"},   {u"中國臺灣", u"TW"},
    {u"中國台灣", u"TW"},   {u"台湾", u"TW"},       {u"臺灣", u"TW"},       {u"台灣", u"TW"},
    {u"台北", u"TW"},       {u"臺北", u"TW"},       {u"新北", u"TW"},       {u"台中", u"TW"},
    {u"高雄", u"TW"},       {u"彰化", u"TW"},       {u"中华电信", u"TW"},   {u"中華電信", u"TW"},
    {u"中国澳门", u"MO"},   {u"中國澳門", u"MO"},   {u"澳门", u"MO"},       {u"澳門", u"MO"},
    {u"中国", u"CN"},       {u"中國", u"CN"},       {u"大陆", u"CN"},       {u"大陸", u"CN"},
    {u"内地", u"CN"},       {u"北京", u"CN"},       {u"上海", u"CN"},       {u"深圳", u"CN"},
    {u"广州", u"CN"},       {u"廣州", u"CN"},       {u"杭州", u"CN"},       {u"成都", u"CN"},
    {u"南京", u"CN"},       {u"青岛", u"CN"},       {u"青島", u"CN"},       {u"回国", u"CN"},
    {u"回國", u"CN"},       {u"日本", u"JP"},       {u"东京", u"JP"},       {u"東京", u"JP"},
    {u"大阪", u"JP"},       {u"京都", u"JP"},       {u"名古屋", u"JP"},     {u"埼玉", u"JP"},
    {u"横滨", u"JP"},       {u"橫濱", u"JP"},       {u"沪日", u"JP"},       {u"滬日", u"JP"},
    {u"韩国", u"KR"},       {u"韓國", u"KR"},       {u"南韩", u"KR"},       {u"南韓", u"KR"},
    {u"首尔", u"KR"},       {u"首爾", u"KR"},       {u"釜山", u"KR"},       {u"新加坡", u"SG"},
    {u"狮城", u"SG"},       {u"獅城", u"SG"},       {u"马来西亚", u"MY"},   {u"馬來西亞", u"MY"},
    {u"大马", u"MY"},       {u"吉隆坡", u"MY"},     {u"泰国", u"TH"},       {u"泰國", u"TH"},
    {u"曼谷", u"TH"},       {u"越南", u"VN"},       {u"胡志明", u"VN"},     {u"河内", u"VN"},
    {u"河內", u"VN"},       {u"菲律宾", u"PH"},     {u"菲律賓", u"PH"},     {u"马尼拉", u"PH"},
    {u"馬尼拉", u"PH"},     {u"印度尼西亚", u"ID"}, {u"印度尼西亞", u"ID"}, {u"印尼", u"ID"},
    {u"雅加达", u"ID"},     {u"雅加達", u"ID"},     {u"印度", u"IN"},       {u"孟买", u"IN"},
    {u"孟買", u"IN"},       {u"新德里", u"IN"},     {u"班加罗尔", u"IN"},   {u"巴基斯坦", u"PK"},
    {u"哈萨克斯坦", u"KZ"}, {u"哈薩克", u"KZ"},     {u"阿联酋", u"AE"},     {u"阿聯酋", u"AE"},
    {u"迪拜", u"AE"},       {u"杜拜", u"AE"},       {u"沙特", u"SA"},       {u"沙烏地", u"SA"},
    {u"沙特阿拉伯", u"SA"}, {u"以色列", u"IL"},     {u"土耳其", u"TR"},     {u"伊斯坦布尔", u"TR"},
    {u"伊斯坦堡", u"TR"},   {u"澳大利亚", u"AU"},   {u"澳大利亞", u"AU"},   {u"澳洲", u"AU"},
    {u"悉尼", u"AU"},       {u"雪梨", u"AU"},       {u"墨尔本", u"AU"},     {u"墨爾本", u"AU"},
    {u"新西兰", u"NZ"},     {u"紐西蘭", u"NZ"},     {u"新西蘭", u"NZ"},     {u"美国", u"US"},
    {u"美國", u"US"},       {u"美西", u"US"},       {u"美东", u"US"},       {u"美東", u"US"},
    {u"洛杉矶", u"US"},     {u"洛杉磯", u"US"},     {u"圣何塞", u"US"},     {u"聖何塞", u"US"},
    {u"硅谷", u"US"},       {u"矽谷", u"US"},       {u"西雅图", u"US"},     {u"西雅圖", u"US"},
    {u"纽约", u"US"},       {u"紐約", u"US"},       {u"芝加哥", u"US"},     {u"达拉斯", u"US"},
    {u"達拉斯", u"US"},     {u"迈阿密", u"US"},     {u"邁阿密", u"US"},     {u"凤凰城", u"US"},
    {u"鳳凰城", u"US"},     {u"加州", u"US"},       {u"加拿大", u"CA"},     {u"多伦多", u"CA"},
    {u"多倫多", u"CA"},     {u"温哥华", u"CA"},     {u"溫哥華", u"CA"},     {u"墨西哥", u"MX"},
    {u"巴西", u"BR"},       {u"圣保罗", u"BR"},     {u"聖保羅", u"BR"},     {u"阿根廷", u"AR"},
    {u"智利", u"CL"},       {u"英国", u"GB"},       {u"英國", u"GB"},       {u"伦敦", u"GB"},
    {u"倫敦", u"GB"},       {u"不列颠", u"GB"},     {u"德国", u"DE"},       {u"德國", u"DE"},
    {u"法兰克福", u"DE"},   {u"法蘭克福", u"DE"},   {u"柏林", u"DE"},       {u"慕尼黑", u"DE"},
    {u"法国", u"FR"},       {u"法國", u"FR"},       {u"巴黎", u"FR"},       {u"马赛", u"FR"},
    {u"荷兰", u"NL"},       {u"荷蘭", u"NL"},       {u"阿姆斯特丹", u"NL"}, {u"意大利", u"IT"},
    {u"義大利", u"IT"},     {u"米兰", u"IT"},       {u"米蘭", u"IT"},       {u"罗马", u"IT"},
    {u"羅馬", u"IT"},       {u"西班牙", u"ES"},     {u"马德里", u"ES"},     {u"馬德里", u"ES"},
    {u"巴塞罗那", u"ES"},   {u"葡萄牙", u"PT"},     {u"里斯本", u"PT"},     {u"瑞士", u"CH"},
    {u"苏黎世", u"CH"},     {u"蘇黎世", u"CH"},     {u"瑞典", u"SE"},       {u"斯德哥尔摩", u"SE"},
    {u"挪威", u"NO"},       {u"丹麦", u"DK"},       {u"丹麥", u"DK"},       {u"芬兰", u"FI"},
    {u"芬蘭", u"FI"},       {u"爱尔兰", u"IE"},     {u"愛爾蘭", u"IE"},     {u"都柏林", u"IE"},
    {u"波兰", u"PL"},       {u"波蘭", u"PL"},       {u"华沙", u"PL"},       {u"華沙", u"PL"},
    {u"捷克", u"CZ"},       {u"布拉格", u"CZ"},     {u"奥地利", u"AT"},     {u"奧地利", u"AT"},
    {u"维也纳", u"AT"},     {u"維也納", u"AT"},     {u"比利时", u"BE"},     {u"比利時", u"BE"},
    {u"罗马尼亚", u"RO"},   {u"羅馬尼亞", u"RO"},   {u"希腊", u"GR"},       {u"希臘", u"GR"},
    {u"雅典", u"GR"},       {u"乌克兰", u"UA"},     {u"烏克蘭", u"UA"},     {u"基辅", u"UA"},
    {u"基輔", u"UA"},       {u"俄罗斯", u"RU"},     {u"俄羅斯", u"RU"},     {u"俄国", u"RU"},
    {u"俄國", u"RU"},       {u"莫斯科", u"RU"},     {u"圣彼得堡", u"RU"},   {u"聖彼得堡", u"RU"},
    {u"白俄罗斯", u"BY"},   {u"白俄羅斯", u"BY"},   {u"白俄", u"BY"},       {u"匈牙利", u"HU"},
    {u"卢森堡", u"LU"},     {u"盧森堡", u"LU"},     {u"冰岛", u"IS"},       {u"冰島", u"IS"},
    {u"南非", u"ZA"},       {u"约翰内斯堡", u"ZA"}, {u"約翰內斯堡", u"ZA"}, {u"埃及", u"EG"},
    {u"尼日利亚", u"NG"},   {u"奈及利亞", u"NG"},
};

// Keys must be upper-case with single spaces, because they are matched against text already
// upper-cased. Codes that are also everyday words, such as IN, IT, NO, IS, AT and BE, are left out
// as keys, so "no" in a name does not count as Norway; those regions are found by their longer
// names.
const AliasEntry kLatinAliases[] = {
    {u"HK", u"HK"},           {u"HKG", u"HK"},        {u"HKT", u"HK"},         {u"HONG KONG", u"HK"},
    {u"HONGKONG", u"HK"},     {u"TW", u"TW"},         {u"TPE", u"TW"},         {u"HINET", u"TW"},
    {u"CHT", u"TW"},          {u"TAIWAN", u"TW"},     {u"TAIPEI", u"TW"},      {u"MO", u"MO"},
    {u"MACAU", u"MO"},        {u"MACAO", u"MO"},      {u"CHINA", u"CN"},       {u"SHANGHAI", u"CN"},
    {u"BEIJING", u"CN"},      {u"SHENZHEN", u"CN"},   {u"GUANGZHOU", u"CN"},   {u"HANGZHOU", u"CN"},
    {u"JP", u"JP"},           {u"NRT", u"JP"},        {u"HND", u"JP"},         {u"KIX", u"JP"},
    {u"TYO", u"JP"},          {u"JPN", u"JP"},        {u"JAPAN", u"JP"},       {u"TOKYO", u"JP"},
    {u"OSAKA", u"JP"},        {u"KR", u"KR"},         {u"ICN", u"KR"},         {u"KOREA", u"KR"},
    {u"SEOUL", u"KR"},        {u"SG", u"SG"},         {u"SGP", u"SG"},         {u"SIN", u"SG"},
    {u"SINGAPORE", u"SG"},    {u"MY", u"MY"},         {u"MALAYSIA", u"MY"},    {u"KUALA LUMPUR", u"MY"},
    {u"TH", u"TH"},           {u"THAILAND", u"TH"},   {u"BANGKOK", u"TH"},     {u"VN", u"VN"},
    {u"VIETNAM", u"VN"},      {u"PH", u"PH"},         {u"PHILIPPINES", u"PH"}, {u"MANILA", u"PH"},
    {u"INDONESIA", u"ID"},    {u"JAKARTA", u"ID"},    {u"INDIA", u"IN"},       {u"MUMBAI", u"IN"},
    {u"PK", u"PK"},           {u"PAKISTAN", u"PK"},   {u"KZ", u"KZ"},          {u"KAZAKHSTAN", u"KZ"},
    {u"AE", u"AE"},           {u"DUBAI", u"AE"},      {u"EMIRATES", u"AE"},    {u"SA", u"SA"},
    {u"SAUDI", u"SA"},        {u"IL", u"IL"},         {u"ISRAEL", u"IL"},      {u"TR", u"TR"},
    {u"TURKEY", u"TR"},       {u"TURKIYE", u"TR"},    {u"ISTANBUL", u"TR"},    {u"AU", u"AU"},
    {u"AUSTRALIA", u"AU"},    {u"SYDNEY", u"AU"},     {u"MELBOURNE", u"AU"},   {u"NZ", u"NZ"},
    {u"NEW ZEALAND", u"NZ"},  {u"US", u"US"},         {u"LAX", u"US"},         {u"SJC", u"US"},
    {u"NYC", u"US"},          {u"AMERICA", u"US"},    {u"USA", u"US"},         {u"UNITED STATES", u"US"},
    {u"LOS ANGELES", u"US"},  {u"SAN JOSE", u"US"},   {u"SEATTLE", u"US"},     {u"NEW YORK", u"US"},
    {u"CHICAGO", u"US"},      {u"DALLAS", u"US"},     {u"MIAMI", u"US"},       {u"SILICON VALLEY", u"US"},
    {u"CA", u"CA"},           {u"CANADA", u"CA"},     {u"TORONTO", u"CA"},     {u"VANCOUVER", u"CA"},
    {u"MX", u"MX"},           {u"MEXICO", u"MX"},     {u"BR", u"BR"},          {u"BRAZIL", u"BR"},
    {u"BRASIL", u"BR"},       {u"SAO PAULO", u"BR"},  {u"AR", u"AR"},          {u"ARGENTINA", u"AR"},
    {u"CL", u"CL"},           {u"CHILE", u"CL"},      {u"UK", u"GB"},          {u"UNITED KINGDOM", u"GB"},
    {u"BRITAIN", u"GB"},      {u"ENGLAND", u"GB"},    {u"LONDON", u"GB"},      {u"DE", u"DE"},
    {u"GERMANY", u"DE"},      {u"FRANKFURT", u"DE"},  {u"BERLIN", u"DE"},      {u"MUNICH", u"DE"},
    {u"FR", u"FR"},           {u"FRANCE", u"FR"},     {u"PARIS", u"FR"},       {u"NL", u"NL"},
    {u"NETHERLANDS", u"NL"},  {u"HOLLAND", u"NL"},    {u"AMSTERDAM", u"NL"},   {u"ITALY", u"IT"},
    {u"MILAN", u"IT"},        {u"ES", u"ES"},         {u"SPAIN", u"ES"},       {u"MADRID", u"ES"},
    {u"PT", u"PT"},           {u"PORTUGAL", u"PT"},   {u"LISBON", u"PT"},      {u"CH", u"CH"},
    {u"SWITZERLAND", u"CH"},  {u"ZURICH", u"CH"},     {u"SE", u"SE"},          {u"SWEDEN", u"SE"},
    {u"STOCKHOLM", u"SE"},    {u"NORWAY", u"NO"},     {u"DK", u"DK"},          {u"DENMARK", u"DK"},
    {u"FI", u"FI"},           {u"FINLAND", u"FI"},    {u"IE", u"IE"},          {u"IRELAND", u"IE"},
    {u"DUBLIN", u"IE"},       {u"PL", u"PL"},         {u"POLAND", u"PL"},      {u"WARSAW", u"PL"},
    {u"CZ", u"CZ"},           {u"CZECH", u"CZ"},      {u"PRAGUE", u"CZ"},      {u"AUSTRIA", u"AT"},
    {u"VIENNA", u"AT"},       {u"BELGIUM", u"BE"},    {u"RO", u"RO"},          {u"ROMANIA", u"RO"},
    {u"GR", u"GR"},           {u"GREECE", u"GR"},     {u"ATHENS", u"GR"},      {u"UA", u"UA"},
    {u"UKRAINE", u"UA"},      {u"RU", u"RU"},         {u"RUSSIA", u"RU"},      {u"MOSCOW", u"RU"},
    {u"BY", u"BY"},           {u"BELARUS", u"BY"},    {u"HU", u"HU"},          {u"HUNGARY", u"HU"},
    {u"LU", u"LU"},           {u"LUXEMBOURG", u"LU"}, {u"ICELAND", u"IS"},     {u"ZA", u"ZA"},
    {u"SOUTH AFRICA", u"ZA"}, {u"EG", u"EG"},         {u"EGYPT", u"EG"},       {u"NG", u"NG"},
    {u"NIGERIA", u"NG"},
};

// The codes hasFlag accepts and flagCodes lists, in this order. Each code the alias tables give is
// here; a new region needs an entry here too, or hasFlag denies it and regionCodeOf stops taking
// its leading flag at face value.
const char16_t *const kFlagCodes[] = {u"HK", u"TW", u"MO", u"CN", u"JP", u"KR", u"SG", u"MY", u"TH", u"VN", u"PH",
                                      u"ID", u"IN", u"PK", u"KZ", u"AE", u"SA", u"IL", u"TR", u"AU", u"NZ", u"US",
                                      u"CA", u"MX", u"BR", u"AR", u"CL", u"GB", u"DE", u"FR", u"NL", u"IT", u"ES",
                                      u"PT", u"CH", u"SE", u"NO", u"DK", u"FI", u"IE", u"PL", u"CZ", u"AT", u"BE",
                                      u"RO", u"GR", u"UA", u"RU", u"BY", u"HU", u"LU", u"IS", u"ZA", u"EG", u"NG"};

// Blanked before the first search, since a carrier's name holds a country's name without saying
// where the node is. Latin entries must be upper-case like the text they are looked up in.
const char16_t *const kCarriers[] = {u"中国电信",      u"中國電信",     u"中国移动",    u"中國移動", u"中国联通",
                                     u"中國聯通",      u"中国广电",     u"中國廣電",    u"中华电信", u"中華電信",
                                     u"CHINA TELECOM", u"CHINA MOBILE", u"CHINA UNICOM"};

// Compared with the matched text itself, so each spelling must equal its alias. The country's own
// names are absent on purpose of the test in pickRegion: they count as a real destination, a city
// alone may be just the entry point.
const char16_t *const kMainlandCities[] = {u"北京",     u"上海",    u"深圳",     u"广州",      u"廣州",
                                           u"杭州",     u"成都",    u"南京",     u"青岛",      u"青島",
                                           u"SHANGHAI", u"BEIJING", u"SHENZHEN", u"GUANGZHOU", u"HANGZHOU"};

// Endings that make a candidate a domain in any letter case and after any label, even a region's:
// "hk.com" is a domain.
const char16_t *const kCommonTlds[] = {u"com", u"net", u"org", u"info", u"biz", u"xyz", u"icu", u"me", u"io", u"cc",
                                       u"co",  u"cn",  u"ws",  u"pw",   u"tk",  u"ml",  u"ga",  u"cf", u"gq"};

// Matched exactly as written, so only the lower-case form is taken at once; "CYOU" goes on to the
// stricter checks in isDomain.
const char16_t *const kFurtherTlds[] = {
    u"cyou",   u"sbs",     u"lol",   u"buzz",  u"cfd",   u"bond",  u"xin",   u"wang",   u"ren",   u"kim",  u"ltd",
    u"uno",    u"bid",     u"loan",  u"pics",  u"autos", u"boats", u"homes", u"yachts", u"skin",  u"hair", u"makeup",
    u"beauty", u"monster", u"quest", u"click", u"mom",   u"rest",  u"cam",   u"email",  u"press", u"pub",  u"fyi"};

// Endings that are also ordinary words in node names, so isDomain looks at the letter case and the
// label before them too. The two-letter Latin aliases join this set in Tables.
const char16_t *const kWeakTldWords[] = {u"top",  u"vip",  u"club",  u"site", u"online", u"cloud", u"link",
                                         u"live", u"shop", u"store", u"tech", u"fun",    u"ink",   u"work",
                                         u"app",  u"dev",  u"pro",   u"one",  u"tv",     u"eu",    u"im",
                                         u"to",   u"gg",   u"ai",    u"ly",   u"sh"};

// Takes the array by reference so that its length is known and the tables need no end marker.
template <typename T, std::size_t N>
QSet<QString> setOf(T (&arr)[N]) {
  QSet<QString> out;
  for (const auto *s : arr) out.insert(QString::fromUtf16(s));
  return out;
}

// Everything built once at first use.
struct Tables {
  // Keys are upper-case; callers must upper-case a word before looking it up.
  QHash<QString, QString> latinCode;            // key -> code
  // Lets pickRegion test just the few aliases that can start at a character instead of the whole
  // table at each position.
  QHash<char16_t, std::vector<int>> zhByFirst;  // first code unit -> alias indices
  // Parallel vectors: one index, as stored in zhByFirst, gives both the alias and its code.
  std::vector<QString> zhAlias, zhCode;
  QSet<QString> flagSet, mainland, commonTlds, furtherTlds, weakTlds;
  std::vector<QString> carriers;
  // Bounds how far back pickRegion looks for a longer hit; 14 with the present tables ("UNITED
  // KINGDOM"). It must cover both tables, or a containing hit could be missed.
  qsizetype longestAlias = 0;  // in code units, over both tables
  QRegularExpression latinRe, tgHandle, carrierLatin, labelRe, plainLower;

  Tables() {
    QStringList keys;
    for (const AliasEntry &e : kLatinAliases) {
      const QString k = QString::fromUtf16(e.alias);
      latinCode.insert(k, QString::fromUtf16(e.code));
      keys.append(k);
      longestAlias = std::max(longestAlias, k.size());
    }
    // An alternation takes the first alternative that fits, so longer keys go first and cannot
    // lose to a shorter key that begins them.
    std::stable_sort(keys.begin(), keys.end(), [](const QString &a, const QString &b) { return a.size() > b.size(); });
    QStringList escaped;
    for (const QString &k : keys) escaped.append(QRegularExpression::escape(k));
    // The two sides differ: no letter or digit may stand before a key, but a digit may follow it.
    // "HK01" matches, "01HK" and "HKX" do not.
    latinRe.setPattern(u"(?<![A-Za-z0-9])(" + escaped.join(u'|') + u")(?![A-Za-z])");
    for (const AliasEntry &e : kChineseAliases) {
      zhAlias.push_back(QString::fromUtf16(e.alias));
      zhCode.push_back(QString::fromUtf16(e.code));
      // Reads the alias's first character, so an empty alias must never enter the table.
      zhByFirst[zhAlias.back()[0].unicode()].push_back(int(zhAlias.size() - 1));
      longestAlias = std::max(longestAlias, zhAlias.back().size());
    }
    flagSet = setOf(kFlagCodes);
    mainland = setOf(kMainlandCities);
    commonTlds = setOf(kCommonTlds);
    furtherTlds = setOf(kFurtherTlds);
    weakTlds = setOf(kWeakTldWords);
    // Country-code endings such as "hk" or "jp" are region words as well, so they get the weak
    // treatment: "node.jp" can be a domain while "HK01.JP" stays text.
    for (const QString &k : keys)
      if (k.size() == 2) weakTlds.insert(k.toLower());
    for (const auto *c : kCarriers) carriers.push_back(QString::fromUtf16(c));
    // A handle is "@", a letter and 4 to 31 more letters, digits or underscores, with nothing of
    // that kind on either side; a longer run is not cut short but left alone.
    tgHandle.setPattern(QStringLiteral("(?<![A-Za-z0-9_])@[A-Za-z][A-Za-z0-9_]{4,31}(?![A-Za-z0-9_])"));
    // Keeps the boundaries of latinRe, so exactly the places where latinRe would find these two
    // keys are blanked.
    carrierLatin.setPattern(QStringLiteral("(?<![A-Za-z0-9])(?:HINET|CHT)(?![A-Za-z])"));
    labelRe.setPattern(QStringLiteral("^([A-Za-z]+)[0-9]*\\z"));
    plainLower.setPattern(QStringLiteral("^[a-z]+\\z"));
    // Compiles the patterns now, once all are set, rather than during the first matches.
    for (auto *re : {&latinRe, &tgHandle, &carrierLatin, &labelRe, &plainLower}) re->optimize();
  }
};

// A function-local static is initialised once even when two threads arrive together; the others
// wait for it.
const Tables &tables() {
  static const Tables t;
  return t;
}

// One per thread: the background worker works out a new list's codes while
// the window may be working out another's.
QHash<QString, QString> &memo() {
  thread_local QHash<QString, QString> m;
  return m;
}

// The 26 regional indicator symbols, A to Z; two in a row make a flag emoji.
constexpr char32_t kRiFirst = 0x1F1E6;
constexpr char32_t kRiLast = 0x1F1FF;

// The code point at i (a lone surrogate stands for itself) and its width.
char32_t codePointAt(QStringView s, qsizetype i, int *width) {
  const QChar c = s[i];
  if (c.isHighSurrogate() && i + 1 < s.size() && s[i + 1].isLowSurrogate()) {
    *width = 2;
    return QChar::surrogateToUcs4(c, s[i + 1]);
  }
  *width = 1;
  return c.unicode();
}

bool isRi(char32_t cp) { return cp >= kRiFirst && cp <= kRiLast; }

// Expects regional indicators only. 127397 is U+1F1E6 minus 'A', so U+1F1ED (127469) becomes 72,
// which is 'H'.
QString flagLetters(QStringView flag) {
  QString out;
  for (qsizetype i = 0; i < flag.size();) {
    int w = 1;
    const char32_t cp = codePointAt(flag, i, &w);
    out.append(QChar(char16_t(cp - 127397)));
    i += w;
  }
  return out;
}

// Finds the first two adjacent regional indicators anywhere in the name and returns them as
// written, or an empty string. An indicator without a partner is stepped over.
QString firstFlagIn(QStringView name) {
  for (qsizetype i = 0; i < name.size();) {
    int w1 = 1;
    const char32_t a = codePointAt(name, i, &w1);
    if (isRi(a) && i + w1 < name.size()) {
      int w2 = 1;
      const char32_t b = codePointAt(name, i + w1, &w2);
      if (isRi(b)) return name.mid(i, w1 + w2).toString();
    }
    i += w1;
  }
  return QString();
}

// True for a region key with digits after it or none: "hk01" gives "HK" and passes, "hkvip" gives
// "HKVIP" and does not.
bool isRegionLabel(const Tables &t, QStringView label) {
  const auto m = t.labelRe.match(label);
  return m.hasMatch() && t.latinCode.contains(m.captured(1).toUpper());
}

// Decides whether a candidate is an address to remove or a node name that merely has a dot in it.
// A scheme settles it; otherwise the last label is tried against the lists from the surest to the
// weakest, and what remains depends on letter case and the label before it.
bool isDomain(const Tables &t, QStringView m) {
  const QString low = m.toString().toLower();
  if (low.startsWith(u"http://") || low.startsWith(u"https://")) return true;
  // Cuts off port, path, query and fragment, so that only the host's labels are judged.
  qsizetype end = 0;
  while (end < m.size() && !QStringView(u":/?#").contains(m[end])) ++end;
  const QStringView h = m.left(end);
  const auto labels = h.split(u'.');
  if (labels.size() < 2) return false;
  const QString big = labels.back().toString();
  const QString small = big.toLower();
  const QStringView second = labels[labels.size() - 2];
  if (t.commonTlds.contains(small)) return true;
  if (t.furtherTlds.contains(big)) return true;
  if (t.weakTlds.contains(small)) {
    // An upper-case ending is believed only after a label of plain lower-case letters: "HK01.VIP"
    // is a name, "example.VIP" may still be a domain.
    if (big == big.toUpper() && !t.plainLower.match(second).hasMatch()) return false;
  } else if (h.toString() != h.toString().toLower()) {
    // An ending in none of the lists counts only when the whole host is lower-case, so
    // "Tokyo.Premium" stays.
    return false;
  }
  // In "hk01.vip" the label before the ending names a region, and removing it would lose the
  // answer.
  return !isRegionLabel(t, second);
}

bool isLabelChar(QChar c) {
  const char16_t u = c.unicode();
  return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') || u == u'-';
}
bool isAsciiLetter(QChar c) {
  const char16_t u = c.unicode();
  return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z');
}

// Length of "http://" or "https://" (any case) at p, else 0.
qsizetype schemeAt(QStringView s, qsizetype p) {
  // Near the end of the text mid() gives a shorter view, which simply fails to compare equal.
  for (QLatin1String scheme : {QLatin1String("https://"), QLatin1String("http://")})
    if (s.mid(p, scheme.size()).compare(scheme, Qt::CaseInsensitive) == 0) return scheme.size();
  return 0;
}

// The labels from x joined by single dots: where they end, and where the last
// label of two or more letters after a dot ends (the domain's last part).
struct Chain {
  qsizetype end = 0;
  // -1 means that no label after a dot could end a domain.
  qsizetype lastPartEnd = -1;
};
// For "a.hk.01" the chain ends at 7, but lastPartEnd is 4, because "01" is not made of letters;
// the domain found is "a.hk". With no label character at x the chain is empty.
Chain chainAt(QStringView s, qsizetype x) {
  Chain c;
  qsizetype i = x;
  while (i < s.size() && isLabelChar(s[i])) ++i;
  while (i > x && i < s.size() && s[i] == u'.') {
    const qsizetype from = ++i;
    bool letters = true;
    for (; i < s.size() && isLabelChar(s[i]); ++i)
      if (!isAsciiLetter(s[i])) letters = false;
    // Two dots in a row, or a dot at the end, stop the chain just after the first dot; the label
    // before it has already been counted.
    if (i == from) break;
    if (letters && i - from >= 2) c.lastPartEnd = i;
  }
  c.end = i;
  return c;
}

// The optional ":port" and "/path", "?query" or "#fragment" after a domain.
qsizetype portAndPathEnd(QStringView s, qsizetype e) {
  if (e + 1 < s.size() && s[e] == u':' && s[e + 1].unicode() >= u'0' && s[e + 1].unicode() <= u'9') {
    ++e;
    while (e < s.size() && s[e].unicode() >= u'0' && s[e].unicode() <= u'9') ++e;
  }
  if (e < s.size() && (s[e] == u'/' || s[e] == u'?' || s[e] == u'#'))
    while (e < s.size() && !text::isPatternSpace(s[e].unicode())) ++e;
  return e;
}

}  // namespace

// The next match of the domain-candidate pattern
// (?:https?://)?(?:[a-z0-9-]+\.)+[a-z]{2,}(?![a-z0-9-])(?::\d+)?(?:[/?#]\S*)? (ASCII letters in
// any case) at or after pos, found the way a backtracking search finds it but
// in one pass: the pattern rescanned a long dotted run from every start.
std::optional<std::pair<qsizetype, qsizetype>> nextDomainCandidate(QStringView s, qsizetype pos) {
  qsizetype p = pos;
  while (p < s.size()) {
    if (const qsizetype scheme = schemeAt(s, p)) {
      const qsizetype x = p + scheme;
      // When the text after a scheme holds no domain, control falls through and the scheme's own
      // letters are tried as an ordinary label.
      if (x < s.size() && isLabelChar(s[x])) {
        const Chain c = chainAt(s, x);
        if (c.lastPartEnd >= 0) return std::pair{p, portAndPathEnd(s, c.lastPartEnd)};
      }
    }
    if (!isLabelChar(s[p])) {
      ++p;
      continue;
    }
    const Chain c = chainAt(s, p);
    if (c.lastPartEnd >= 0) return std::pair{p, portAndPathEnd(s, c.lastPartEnd)};
    // Every later start inside this run sees a subset of its last parts and
    // fails too; only a scheme at its tail ("xhttp://") can start a match.
    const qsizetype from = p;
    // Always moves forward, since the character at p was a label character.
    p = c.end;
    if (s.mid(c.end).startsWith(u"://")) {
      for (const qsizetype tail : {qsizetype(5), qsizetype(4)}) {
        const qsizetype q = c.end - tail;
        if (q > from && schemeAt(s, q) == tail + 3) {
          p = q;
          break;
        }
      }
    }
  }
  return std::nullopt;
}

namespace {

// Must run before separators become spaces, as both searches need the dots and the "@". What is
// removed leaves one space, so the words on either side do not join into a new alias.
QString stripDomains(const Tables &t, QStringView x) {
  QString s = x.toString();
  if (s.contains(u'.')) {
    QString out;
    qsizetype last = 0;
    for (qsizetype pos = 0;;) {
      const auto m = nextDomainCandidate(s, pos);
      if (!m) break;
      const auto [start, end] = *m;
      // Moves past rejected candidates too; their text is kept because last stays behind and the
      // next copy takes it along.
      pos = end;
      if (!isDomain(t, QStringView(s).mid(start, end - start))) continue;
      out += QStringView(s).mid(last, start - last);
      out += u' ';
      last = end;
    }
    // last is still 0 when nothing was removed, and the text is then left as it is.
    if (last > 0) {
      out += QStringView(s).mid(last);
      s = out;
    }
  }
  if (s.contains(u'@')) s.replace(t.tgHandle, QStringLiteral(" "));
  return s;
}

// Offsets are in code units of the searched text, with end one past the match.
struct Hit {
  int code;  // index into codes below
  qsizetype start;
  qsizetype end;
};

// Skips spaces first, because a separator between an alias and its marker has become a space by
// now.
bool followedBy(QStringView p, qsizetype pos, QStringView word) {
  while (pos < p.size() && p[pos] == u' ') ++pos;
  return p.mid(pos).startsWith(word);
}

// Collects the alias hits in upper-cased text, drops those inside longer ones, sets relay points
// aside and takes the hit that ends last. asWritten is the same text before upper-casing and must
// have the same length, or be null. Returns an empty string when nothing matches.
QString pickRegion(const Tables &t, QStringView p, const QString *asWritten) {
  std::vector<Hit> hits;
  std::vector<QString> codes;
  auto codeIndex = [&](const QString &code) {
    for (std::size_t i = 0; i < codes.size(); ++i)
      if (codes[i] == code) return int(i);
    codes.push_back(code);
    return int(codes.size() - 1);
  };
  for (qsizetype i = 0; i < p.size(); ++i) {
    const auto it = t.zhByFirst.constFind(p[i].unicode());
    if (it == t.zhByFirst.cend()) continue;
    // Overlapping aliases are all recorded here: 白俄罗斯 also yields 白俄 and 俄罗斯, which the
    // containment step removes.
    for (int idx : *it)
      if (p.mid(i).startsWith(t.zhAlias[idx])) hits.push_back({codeIndex(t.zhCode[idx]), i, i + t.zhAlias[idx].size()});
  }
  // Splits the hits into two runs, each already in start order, which is what the merge below
  // relies on.
  const std::size_t latinFrom = hits.size();
  auto lit = t.latinRe.globalMatch(p);
  while (lit.hasNext()) {
    const auto m = lit.next();
    const QStringView key = m.capturedView(1);
    // "SIN" counts only when written in capitals; "sin" or "Sin" is passed over, and so is every
    // form when the original text cannot be lined up.
    if (key == u"SIN" && !(asWritten && asWritten->mid(m.capturedStart(1), 3) == u"SIN")) continue;
    hits.push_back({codeIndex(t.latinCode.value(key.toString())), m.capturedStart(1), m.capturedEnd(1)});
  }
  if (hits.empty()) return QString();

  // A hit inside a strictly longer one is dropped. A container starts no
  // earlier than the hit's end minus the longest alias, so in start order only
  // a short window around each hit needs a look, and names made of one alias
  // repeated stay linear.
  std::vector<std::size_t> byStart(hits.size());
  {
    std::vector<std::size_t> zh(latinFrom), latin(hits.size() - latinFrom);
    for (std::size_t i = 0; i < zh.size(); ++i) zh[i] = i;
    for (std::size_t i = 0; i < latin.size(); ++i) latin[i] = latinFrom + i;
    std::merge(zh.begin(), zh.end(), latin.begin(), latin.end(), byStart.begin(),
               [&](std::size_t a, std::size_t b) { return hits[a].start < hits[b].start; });
  }
  std::vector<bool> inside(hits.size(), false);
  for (std::size_t k = 0; k < byStart.size(); ++k) {
    const Hit &h = hits[byStart[k]];
    // The longer-than test must be strict, or a hit would count as inside itself or an equal one.
    auto contains = [&](std::size_t j) {
      const Hit &o = hits[byStart[j]];
      return o.start <= h.start && h.end <= o.end && (o.end - o.start) > (h.end - h.start);
    };
    bool in = false;
    // With a longest alias of 14, a hit ending at 22 needs a look back no further than start 8.
    // This finds 白俄罗斯 (0 to 4) around 俄罗斯 (1 to 4).
    for (std::size_t j = k; !in && j-- > 0 && hits[byStart[j]].start >= h.end - t.longestAlias;) in = contains(j);
    // Hits with the same start may come later in the order: 罗马 stands before 罗马尼亚 in the table, so
    // the longer one is found only by looking ahead.
    for (std::size_t j = k + 1; !in && j < byStart.size() && hits[byStart[j]].start == h.start; ++j) in = contains(j);
    inside[byStart[k]] = in;
  }
  std::vector<Hit> kept;
  for (std::size_t i = 0; i < hits.size(); ++i)
    if (!inside[i]) kept.push_back(hits[i]);

  // A region marked 落地 (landing) beats the rest: 香港中转日本落地 gives JP.
  std::vector<Hit> candidates;
  for (const Hit &h : kept)
    if (followedBy(p, h.end, u"落地")) candidates.push_back(h);
  if (candidates.empty()) {
    // A relay is a region followed by a transit or entry word, or directly preceded by 经 ("via");
    // no space is skipped on that side.
    auto isRelay = [&](const Hit &h) {
      return followedBy(p, h.end, u"中转") || followedBy(p, h.end, u"中轉") || followedBy(p, h.end, u"入口") ||
             (h.start >= 1 && (p[h.start - 1] == u'经' || p[h.start - 1] == u'經'));
    };
    std::vector<Hit> free;
    for (const Hit &h : kept)
      if (!isRelay(h)) free.push_back(h);
    const bool allCities = std::all_of(free.begin(), free.end(), [&](const Hit &h) {
      return t.mainland.contains(p.mid(h.start, h.end - h.start).toString());
    });
    // When only mainland cities remain, the relays come back in: in "上海 经香港" the free hit is 上海,
    // so both are considered and 香港, ending last, gives HK.
    candidates = (free.empty() || allCities) ? kept : free;
  }
  const Hit *best = nullptr;
  for (const Hit &h : candidates) {
    // The later region wins, as in "上海 东京", which gives JP.
    if (!best || h.end > best->end || (h.end == best->end && (h.end - h.start) > (best->end - best->start))) best = &h;
  }
  if (best == nullptr) return QString();
  return codes[best->code];
}

// Each separator is a single code unit replaced by a single space, so lengths hold and "HONG-KONG"
// meets the key "HONG KONG".
bool isSeparator(QChar c) { return QStringView(u"-_/\\|\u00B7\u2022.,:;!?()[]{}<>+*~@#\"'").contains(c); }

// Searches twice at most: first with carrier names blanked, then, if that finds nothing, with them
// in place.
QString computeRegion(QStringView x) {
  const Tables &t = tables();
  QString a = stripDomains(t, x);
  for (QChar &c : a)
    if (isSeparator(c)) c = u' ';
  const QString u = text::upper(a);
  // Upper-casing can change a text's length, as ß becoming SS would; offsets would then no longer
  // fit the original, so it is withheld.
  const QString *asWritten = u.size() == a.size() ? &a : nullptr;
  QString b = u;
  // Blanks of equal length keep the offsets in b in step with asWritten.
  for (const QString &carrier : t.carriers)
    if (b.contains(carrier)) b.replace(carrier, QString(carrier.size(), u' '));
  // A cheap test that spares most names the regular expression, which then checks the word
  // boundaries.
  if (b.contains(u"HINET") || b.contains(u"CHT")) {
    QString out;
    qsizetype last = 0;
    auto it = t.carrierLatin.globalMatch(b);
    while (it.hasNext()) {
      const auto m = it.next();
      out += QStringView(b).mid(last, m.capturedStart(0) - last);
      out += QString(m.capturedLength(0), u' ');
      last = m.capturedEnd(0);
    }
    out += QStringView(b).mid(last);
    b = out;
  }
  QString r = pickRegion(t, b, asWritten);
  // A carrier may be the only hint at a region, so it counts when nothing else does. If nothing
  // was blanked, a second search would give the same empty answer.
  if (r.isEmpty() && b != u) r = pickRegion(t, u, asWritten);
  return r;
}

}  // namespace

// Only a flag at the very start counts. Each regional indicator takes two code units, hence 4 for
// a flag; once the first is confirmed, the length check guarantees there is more text to read.
QString flagOf(QStringView name) {
  if (name.size() < 4) return QString();
  int w1 = 1, w2 = 1;
  const char32_t a = codePointAt(name, 0, &w1);
  if (!isRi(a)) return QString();
  const char32_t b = codePointAt(name, w1, &w2);
  if (!isRi(b)) return QString();
  return name.left(4).toString();
}

// Without a leading flag the name comes back untouched, outer spaces included; trimming happens
// only after a flag is cut off.
QString nameWithoutFlag(QStringView name) {
  if (flagOf(name).isEmpty()) return name.toString();
  return text::trimmed(name.mid(4));
}

// Empty answers are remembered too, so names without a region are not searched again.
QString matchRegionCode(QStringView x) {
  auto &m = memo();
  const QString key = x.toString();
  const auto it = m.constFind(key);
  if (it != m.cend()) return *it;
  // The whole memo is dropped rather than single entries, which bounds it at 4001 entries per
  // thread; the iterator above is not used after this.
  if (m.size() > 4000) m.clear();
  const QString r = computeRegion(x);
  m.insert(key, r);
  return r;
}

// A listed leading flag other than China's wins over the words. The result is empty when nothing
// is found, and may be a code hasFlag does not know when an unlisted flag is all there is.
QString regionCodeOf(QStringView name) {
  const QString flag = flagOf(name);
  if (!flag.isEmpty()) {
    const QString f = flagLetters(flag);
    if (f == u"UM") return QStringLiteral("US");
    // A Chinese flag may stand before a Hong Kong, Macau or Taiwan name, so the words may refine
    // it to those three; other regions in the text do not override it.
    if (f == u"CN") {
      const QString t = matchRegionCode(nameWithoutFlag(name));
      if (t == u"HK" || t == u"MO" || t == u"TW") return t;
    } else if (!tables().flagSet.contains(f)) {
      // For an unlisted flag the words are preferred, and its own letters remain as the last
      // resort.
      const QString t = matchRegionCode(nameWithoutFlag(name));
      if (!t.isEmpty()) return t;
    }
    return f;
  }
  const QString t = matchRegionCode(name);
  if (!t.isEmpty()) return t;
  // A flag inside the name is weaker than the words, so it is read only when they gave nothing.
  const QString later = firstFlagIn(name);
  if (later.isEmpty()) return QString();
  const QString f = flagLetters(later);
  return f == u"UM" ? QStringLiteral("US") : f;
}

// Accepts a code in either letter case.
bool hasFlag(QStringView code) { return tables().flagSet.contains(text::upper(code)); }

// Only builds the path; it does not check that the code is listed, which is what hasFlag is for.
QString flagAssetOf(QStringView code) { return u"assets/flags/" + text::lower(code) + u".png"; }

const QStringList &flagCodes() {
  static const QStringList v = [] {
    QStringList out;
    for (const auto *c : kFlagCodes) out.append(QString::fromUtf16(c));
    return out;
  }();
  return v;
}

// Both this and clearRegionMemo act on the calling thread's memo; those of other threads are
// neither counted nor cleared.
qsizetype regionMemoSize() { return memo().size(); }
void clearRegionMemo() { memo().clear(); }

}  // namespace quillon
