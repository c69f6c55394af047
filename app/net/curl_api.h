// libcurl, loaded when the app first sends a request through it rather than
// at launch: most panels answer the system engine, and libcurl's TLS, Kerberos,
// LDAP and SSH libraries cost a launch their loading and relocation.
//
// Include this in place of <curl/curl.h>: the curl calls below go to stand-ins
// that load libcurl on first use and forward to it. Without libcurl they fail
// as curl does on a handle it cannot make (nullptr, CURLE_FAILED_INIT), and
// the log says why once.
#pragma once

#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

// Whether libcurl is loaded (or loads now).
bool quillon_curl_available();
// Tests: the library to load instead of "libcurl.so.4"; before the first call.
void quillon_curl_set_library_for_testing(const char *name);

CURLcode quillon_curl_global_init(long flags);
CURL *quillon_curl_easy_init();
void quillon_curl_easy_cleanup(CURL *easy);
CURLcode quillon_curl_easy_setopt(CURL *easy, CURLoption option, ...);
CURLcode quillon_curl_easy_getinfo(CURL *easy, CURLINFO info, ...);
const char *quillon_curl_easy_strerror(CURLcode code);
CURLcode quillon_curl_easy_pause(CURL *easy, int bitmask);
curl_slist *quillon_curl_slist_append(curl_slist *list, const char *text);
void quillon_curl_slist_free_all(curl_slist *list);
CURLM *quillon_curl_multi_init();
CURLMcode quillon_curl_multi_cleanup(CURLM *multi);
CURLMcode quillon_curl_multi_setopt(CURLM *multi, CURLMoption option, ...);
CURLMcode quillon_curl_multi_add_handle(CURLM *multi, CURL *easy);
CURLMcode quillon_curl_multi_remove_handle(CURLM *multi, CURL *easy);
CURLMcode quillon_curl_multi_socket_action(CURLM *multi, curl_socket_t fd, int events, int *running);
CURLMsg *quillon_curl_multi_info_read(CURLM *multi, int *left);

// curl.h passes these three through macros of its own.
#undef curl_easy_setopt
#undef curl_easy_getinfo
#undef curl_multi_setopt
#define curl_global_init quillon_curl_global_init
#define curl_easy_init quillon_curl_easy_init
#define curl_easy_cleanup quillon_curl_easy_cleanup
#define curl_easy_setopt quillon_curl_easy_setopt
#define curl_easy_getinfo quillon_curl_easy_getinfo
#define curl_easy_strerror quillon_curl_easy_strerror
#define curl_easy_pause quillon_curl_easy_pause
#define curl_slist_append quillon_curl_slist_append
#define curl_slist_free_all quillon_curl_slist_free_all
#define curl_multi_init quillon_curl_multi_init
#define curl_multi_cleanup quillon_curl_multi_cleanup
#define curl_multi_setopt quillon_curl_multi_setopt
#define curl_multi_add_handle quillon_curl_multi_add_handle
#define curl_multi_remove_handle quillon_curl_multi_remove_handle
#define curl_multi_socket_action quillon_curl_multi_socket_action
#define curl_multi_info_read quillon_curl_multi_info_read
