// Work handed to the window's main thread, the only one that touches GTK and WebKit.
#pragma once

#include <glib.h>

#include <utility>

namespace vyr::window {

namespace detail {

template <class F>
struct MainJob {
  F f;
  void operator()() { f(); }
};

}  // namespace detail

// Runs f once on the main thread: now when called there, else from the main loop. Any thread.
template <class F>
void run_on_main(F f) {
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<detail::MainJob<F>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new detail::MainJob<F>{std::move(f)}, [](gpointer data) { delete static_cast<detail::MainJob<F>*>(data); });
}

}  // namespace vyr::window
