/* The one binary interface between the app library and its host.
 *
 * Plain C so separately built binaries agree on it; keep it small and stable
 * and raise QUILLON_HOST_ABI_VERSION on any change (the app refuses a table of
 * another version).
 *
 * Calls go both ways on named channels ("bridge/vpn", ...): a channel and a
 * method name (NUL-terminated UTF-8) and the arguments as one value in the
 * standard message encoding (core/message_codec.h; usually a map with text
 * keys, or an empty buffer for none). The callee answers by calling the reply
 * function exactly once, either before the call returns or later, on the
 * thread that runs the event loop (the UI thread).
 *
 * Ownership: every pointer handed across (names, argument bytes, the reply and
 * its buffers) is borrowed for the duration of that one call; whoever keeps
 * something copies it. The host keeps `hostContext` and its functions valid for
 * the life of the process; the app's handler context likewise.
 */
#ifndef QUILLON_HOST_API_H
#define QUILLON_HOST_API_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QUILLON_HOST_ABI_VERSION 2

#if defined(__GNUC__)
#define QUILLON_EXPORT __attribute__((visibility("default")))
#else
#define QUILLON_EXPORT
#endif

/* What a reply carries. */
enum {
  QUILLON_REPLY_VALUE = 0,           /* data/size: the encoded answer (size 0 = null) */
  QUILLON_REPLY_ERROR = 1,           /* errorCode (not NULL) and errorMessage (may be NULL) */
  QUILLON_REPLY_NOT_IMPLEMENTED = 2  /* the callee has no such channel or method */
};

typedef struct QuillonReply {
  int kind;
  const unsigned char *data;
  size_t size;
  const char *errorCode;
  const char *errorMessage;
} QuillonReply;

typedef void (*QuillonReplyFn)(void *replyContext, const QuillonReply *reply);

/* One call on a channel; `reply` must be called exactly once with `replyContext`. */
typedef void (*QuillonCallFn)(void *context, const char *channel, const char *method, const unsigned char *args,
                              size_t argsSize, QuillonReplyFn reply, void *replyContext);

typedef struct QuillonHostTable {
  unsigned abiVersion; /* QUILLON_HOST_ABI_VERSION */
  void *hostContext;   /* first argument of the two functions below */
  /* App to host: the host serves the call. */
  QuillonCallFn invoke;
  /* Registers the app's handler for calls from the host ("toggle" on
   * "bridge/menubar"); a NULL handler removes it. */
  void (*setAppHandler)(void *hostContext, QuillonCallFn handler, void *appContext);
} QuillonHostTable;

/* Called once by the host, on the UI thread, after it created the application
 * object and the window (a QWidget*). The app copies the table. Returns 0 when
 * the app took the window, non-zero when it refused (wrong version, missing
 * function, no window). */
QUILLON_EXPORT int quillon_app_start(const QuillonHostTable *host, void *window);

typedef int (*QuillonAppStartFn)(const QuillonHostTable *host, void *window);

#ifdef __cplusplus
}
#endif

#endif /* QUILLON_HOST_API_H */
