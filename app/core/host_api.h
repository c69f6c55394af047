// The one binary interface between the app library and its host.
// Plain C so separately built binaries agree on it; keep it small and stable.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define QUILLON_HOST_ABI_VERSION 1

#if defined(__GNUC__)
#define QUILLON_EXPORT __attribute__((visibility("default")))
#else
#define QUILLON_EXPORT
#endif

typedef struct QuillonHostTable {
  unsigned abiVersion;
  void *hostContext;
} QuillonHostTable;

// Called once by the host after it created the application object and the
// window (a QWidget*). Returns 0 when the app took the window.
QUILLON_EXPORT int quillon_app_start(const QuillonHostTable *host, void *window);

typedef int (*QuillonAppStartFn)(const QuillonHostTable *host, void *window);

#ifdef __cplusplus
}
#endif
