// Probe bodies: for tests and fuzzing of the argument reader over the whole command table. A probe
// takes exactly its row's parameters, ignores them and answers null, so a registry of probes reads
// every argument as the real commands would and runs nothing else.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

#include "ipc/command_registry.h"
#include "ai_config/config_argument.h"

namespace vyr {

namespace probe_detail {

// A row can be probed when every reader it needs is linked here: the chat-message and text-edit
// readers belong to their own modules.
template <std::size_t I>
constexpr bool probeable() {
  const CommandRow& row = kCommands[I];
  for (std::size_t a = 0; a < row.arg_count; ++a) {
    if (row.args[a].kind == ArgKind::Messages || row.args[a].kind == ArgKind::Edits) return false;
  }
  return true;
}

template <class T>
using Param = std::conditional_t<std::is_same_v<T, AppState>, AppState&, T>;

template <class Types>
struct probe;
template <class... P>
struct probe<registry_detail::types<P...>> {
  static auto body() {
    return [](Param<P>...) { return nullptr; };
  }
};

template <std::size_t I>
void add_probe(CommandRegistry& registry) {
  if constexpr (probeable<I>()) registry.add_row<I>(probe<registry_detail::RowParams<I>>::body());
}

template <std::size_t... I>
void add_probes(CommandRegistry& registry, std::index_sequence<I...>) {
  (add_probe<I>(registry), ...);
}

}  // namespace probe_detail

// Attaches a probe to every row whose argument readers are all available (all but the rows taking
// chat messages or text edits, which answer not found). Call on an empty registry; seal it after.
inline void register_argument_probes(CommandRegistry& registry) {
  probe_detail::add_probes(registry, std::make_index_sequence<kCommandCount>{});
}

}  // namespace vyr
