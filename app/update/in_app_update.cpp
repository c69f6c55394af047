/*
 * Names the install kinds and implements the one-shot cancel token. cancel() only marks the state
 * and posts a turn that runs the listeners and then completes fired(). Posted work holds the state
 * weakly, so destroying the token first drops it.
 */
#include "update/in_app_update.h"

#include <map>

namespace quillon {

QString updateInstallKindName(UpdateInstallKind kind) {
  switch (kind) {
    case UpdateInstallKind::unsupported: return QStringLiteral("unsupported");
    case UpdateInstallKind::macosDmg: return QStringLiteral("macosDmg");
  }
  return QStringLiteral("unsupported");
}

struct DownloadCancelToken::State {
  bool cancelled = false;
  ListenerId nextId = 1;
  std::map<ListenerId, std::function<void()>> listeners;
  Promise<> firedPromise;

  // Takes the listener out before calling it, so it runs at most once even if two posted turns
  // name it, and it may change the map itself.
  void dispatch(ListenerId id) {
    auto it = listeners.find(id);
    if (it == listeners.end()) return;
    auto fn = std::move(it->second);
    listeners.erase(it);
    fn();
  }
};

DownloadCancelToken::DownloadCancelToken() : state_(std::make_shared<State>()) {}

void DownloadCancelToken::cancel() {
  if (state_->cancelled) return;
  state_->cancelled = true;
  std::weak_ptr<State> weak = state_;
  detail::postToEventLoop([weak] {
    auto state = weak.lock();
    if (!state) return;
    // Listeners may add or remove others; take the ids first.
    std::vector<ListenerId> ids;
    // The map is ordered by id, so listeners run in the order they were added.
    for (const auto &[id, fn] : state->listeners) ids.push_back(id);
    for (ListenerId id : ids) state->dispatch(id);
    state->firedPromise.setValue();
  });
}

bool DownloadCancelToken::isCancelled() const { return state_->cancelled; }

DownloadCancelToken::ListenerId DownloadCancelToken::addListener(std::function<void()> fn) {
  const ListenerId id = state_->nextId++;
  state_->listeners.emplace(id, std::move(fn));
  // A listener added after cancel() may miss that sweep, so it gets a turn of its own.
  if (state_->cancelled) {
    std::weak_ptr<State> weak = state_;
    detail::postToEventLoop([weak, id] {
      if (auto state = weak.lock()) state->dispatch(id);
    });
  }
  return id;
}

void DownloadCancelToken::removeListener(ListenerId id) { state_->listeners.erase(id); }

Future<> DownloadCancelToken::fired() const { return state_->firedPromise.future(); }

}  // namespace quillon
