/*
 * Opens libcurl at run time and forwards the app's curl calls through a table of function
 * pointers. The wrappers get the table from api(), which runs load() once, so the first lookup
 * settles for the whole process whether curl is usable. If the library or one of the listed
 * functions is missing, the table stays marked as not loaded and the wrappers return curl-style
 * failures without touching a pointer. The variadic setopt wrappers must first read their argument
 * with its real type, which forwardOption works out.
 */
#include "net/curl_api.h"

#include "diag_log.h"

#include <QString>

#include <cstdarg>

#include <dlfcn.h>

namespace {

// The pointers may be called only when `loaded` is true; after a partial bind some of them are
// null. dlsym returns an untyped address, so the compiler cannot check these signatures against
// the library: each must match curl's own declaration, including the "..." of the variadic ones.
struct Api {
  bool loaded = false;
  CURLcode (*global_init)(long);
  CURL *(*easy_init)();
  void (*easy_cleanup)(CURL *);
  CURLcode (*easy_setopt)(CURL *, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL *, CURLINFO, ...);
  const char *(*easy_strerror)(CURLcode);
  CURLcode (*easy_pause)(CURL *, int);
  curl_slist *(*slist_append)(curl_slist *, const char *);
  void (*slist_free_all)(curl_slist *);
  CURLM *(*multi_init)();
  CURLMcode (*multi_cleanup)(CURLM *);
  CURLMcode (*multi_setopt)(CURLM *, CURLMoption, ...);
  CURLMcode (*multi_add_handle)(CURLM *, CURL *);
  CURLMcode (*multi_remove_handle)(CURLM *, CURL *);
  CURLMcode (*multi_socket_action)(CURLM *, curl_socket_t, int, int *);
  CURLMsg *(*multi_info_read)(CURLM *, int *);
};

// Fn is deduced from the slot, so the cast always follows the type declared in Api.
template <typename Fn>
bool bind(void *library, const char *name, Fn &slot) {
  slot = reinterpret_cast<Fn>(dlsym(library, name));
  return slot != nullptr;
}

// Returns a reference so that the test setter can replace the name. Only the pointer is kept, so
// the string must stay valid until load() has run.
const char *&libraryName() {
  static const char *name = "libcurl.so.4";
  return name;
}

Api load() {
  Api api{};
  // Never closed: curl keeps global state once initialised.
  void *library = dlopen(libraryName(), RTLD_LAZY | RTLD_LOCAL);
  QString failure;
  if (library == nullptr) {
    // dlerror must be read before another dl call, which would replace its message.
    failure = QString::fromLocal8Bit(dlerror());
  } else {
    bool ok = bind(library, "curl_global_init", api.global_init);
    // bind stands left of && so that it runs even after an earlier miss; a false `ok` then stays
    // false to the end.
    ok = bind(library, "curl_easy_init", api.easy_init) && ok;
    ok = bind(library, "curl_easy_cleanup", api.easy_cleanup) && ok;
    ok = bind(library, "curl_easy_setopt", api.easy_setopt) && ok;
    ok = bind(library, "curl_easy_getinfo", api.easy_getinfo) && ok;
    ok = bind(library, "curl_easy_strerror", api.easy_strerror) && ok;
    ok = bind(library, "curl_easy_pause", api.easy_pause) && ok;
    ok = bind(library, "curl_slist_append", api.slist_append) && ok;
    ok = bind(library, "curl_slist_free_all", api.slist_free_all) && ok;
    ok = bind(library, "curl_multi_init", api.multi_init) && ok;
    ok = bind(library, "curl_multi_cleanup", api.multi_cleanup) && ok;
    ok = bind(library, "curl_multi_setopt", api.multi_setopt) && ok;
    ok = bind(library, "curl_multi_add_handle", api.multi_add_handle) && ok;
    ok = bind(library, "curl_multi_remove_handle", api.multi_remove_handle) && ok;
    ok = bind(library, "curl_multi_socket_action", api.multi_socket_action) && ok;
    ok = bind(library, "curl_multi_info_read", api.multi_info_read) && ok;
    if (!ok) failure = QString::fromLocal8Bit(libraryName()) + QStringLiteral(" lacks a function the app calls");
    // One missing function disables the whole table, which lets the wrappers test a single flag
    // rather than each pointer.
    api.loaded = ok;
  }
  if (!api.loaded) quillon::DiagLog::add(QStringLiteral("网络: libcurl 载入失败,备用通道不可用: ") + failure);
  return api;
}

// The one argument after an option is a long, an object pointer, a function
// pointer, a curl_off_t or a blob pointer, told by the option's number range,
// as libcurl itself reads it.
template <typename Option, typename Code>
Code forwardOption(Code (*set)(void *, Option, ...), void *handle, Option option, va_list args) {
  // The bands start at 0, 10000, 20000, 30000 and 40000, so the tests must run in ascending order.
  // CURLOPT_URL is 10002 and is read as an object pointer; CURLMOPT_SOCKETFUNCTION is 20001 and is
  // read as a function pointer. Reading the wrong type is undefined behaviour, so callers must
  // pass a real long (1L, not 1) for the first band.
  if (option < CURLOPTTYPE_OBJECTPOINT) return set(handle, option, va_arg(args, long));
  if (option < CURLOPTTYPE_FUNCTIONPOINT) return set(handle, option, va_arg(args, void *));
  if (option < CURLOPTTYPE_OFF_T) return set(handle, option, va_arg(args, void (*)()));
  if (option < CURLOPTTYPE_BLOB) return set(handle, option, va_arg(args, curl_off_t));
  return set(handle, option, va_arg(args, void *));
}

// The language runs this initialiser once even when threads race for it. A failed load is
// remembered too and not tried again.
const Api &api() {
  static const Api loaded = load();
  return loaded;
}

}  // namespace

// Asking is enough to trigger the load.
bool quillon_curl_available() { return api().loaded; }

// Has no effect once api() has run, since the table is built only once.
void quillon_curl_set_library_for_testing(const char *name) { libraryName() = name; }

CURLcode quillon_curl_global_init(long flags) { return api().loaded ? api().global_init(flags) : CURLE_FAILED_INIT; }

CURL *quillon_curl_easy_init() { return api().loaded ? api().easy_init() : nullptr; }

// The null test comes first, so cleaning up a handle that was never made does not load the
// library.
void quillon_curl_easy_cleanup(CURL *easy) {
  if (easy != nullptr && api().loaded) api().easy_cleanup(easy);
}

// forwardOption takes exactly one argument from the list; va_end has to stay in the function that
// called va_start.
CURLcode quillon_curl_easy_setopt(CURL *easy, CURLoption option, ...) {
  if (easy == nullptr || !api().loaded) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  const CURLcode rc = forwardOption(api().easy_setopt, easy, option, args);
  va_end(args);
  return rc;
}

// No sorting by type is needed here as in setopt: curl writes each kind of result through a
// pointer, so one void * carries them all.
CURLcode quillon_curl_easy_getinfo(CURL *easy, CURLINFO info, ...) {
  if (easy == nullptr || !api().loaded) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  void *out = va_arg(args, void *);
  va_end(args);
  return api().easy_getinfo(easy, info, out);
}

// The fallback is a string literal, so callers get printable text without libcurl as well.
const char *quillon_curl_easy_strerror(CURLcode code) {
  return api().loaded ? api().easy_strerror(code) : "libcurl is not available";
}

CURLcode quillon_curl_easy_pause(CURL *easy, int bitmask) {
  return easy != nullptr && api().loaded ? api().easy_pause(easy, bitmask) : CURLE_FAILED_INIT;
}

// Null means failure, as with curl itself, so a caller should check the result before overwriting
// its only pointer to the list.
curl_slist *quillon_curl_slist_append(curl_slist *list, const char *text) {
  return api().loaded ? api().slist_append(list, text) : nullptr;
}

void quillon_curl_slist_free_all(curl_slist *list) {
  if (list != nullptr && api().loaded) api().slist_free_all(list);
}

CURLM *quillon_curl_multi_init() { return api().loaded ? api().multi_init() : nullptr; }

// Unlike the easy clean-up, a null handle is reported as an error here.
CURLMcode quillon_curl_multi_cleanup(CURLM *multi) {
  return multi != nullptr && api().loaded ? api().multi_cleanup(multi) : CURLM_BAD_HANDLE;
}

CURLMcode quillon_curl_multi_setopt(CURLM *multi, CURLMoption option, ...) {
  if (multi == nullptr || !api().loaded) return CURLM_BAD_HANDLE;
  va_list args;
  va_start(args, option);
  const CURLMcode rc = forwardOption(api().multi_setopt, multi, option, args);
  va_end(args);
  return rc;
}

CURLMcode quillon_curl_multi_add_handle(CURLM *multi, CURL *easy) {
  return multi != nullptr && easy != nullptr && api().loaded ? api().multi_add_handle(multi, easy) : CURLM_BAD_HANDLE;
}

CURLMcode quillon_curl_multi_remove_handle(CURLM *multi, CURL *easy) {
  return multi != nullptr && easy != nullptr && api().loaded ? api().multi_remove_handle(multi, easy)
                                                             : CURLM_BAD_HANDLE;
}

CURLMcode quillon_curl_multi_socket_action(CURLM *multi, curl_socket_t fd, int events, int *running) {
  if (multi == nullptr || !api().loaded) {
    // Zeroed so that a caller reading the count after a failure does not see an uninitialised
    // value.
    if (running != nullptr) *running = 0;
    return CURLM_BAD_HANDLE;
  }
  return api().multi_socket_action(multi, fd, events, running);
}

CURLMsg *quillon_curl_multi_info_read(CURLM *multi, int *left) {
  if (multi == nullptr || !api().loaded) {
    // Null with a count of 0 ends a loop that drains messages, just as an empty queue does.
    if (left != nullptr) *left = 0;
    return nullptr;
  }
  return api().multi_info_read(multi, left);
}
