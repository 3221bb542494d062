// The command bodies attached to the rows of the command table.
//
// Each module adds its own bodies at start-up, before the shell runs; then the registry is sealed
// and only read, from any thread. A body is added by command name:
//
//   registry.add<"update_config">([](AppState& state, nlohmann::json updates) { ... });
//
// A name that is not in the table, or a body whose parameters are not exactly the row's (AppState&
// first when the row borrows the state, then std::shared_ptr<AppHandle> or
// std::shared_ptr<WindowHandle> where the row takes one, then each JSON argument's ArgType in row
// order), does not compile. A body returns what command_result.h describes. Adding a second body to
// a row, or adding after seal(), throws std::logic_error, which fails start-up. Bodies run on pool
// workers, several at once: they must be safe to call concurrently.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "ipc/command_args.h"
#include "ipc/command_result.h"
#include "ipc/command_table.h"
#include "ipc/invoke.h"

namespace vyr {

struct AppState;

// A command name as a template argument: registry.add<"get_config">(...).
template <std::size_t N>
struct CommandName {
  char chars[N]{};
  consteval CommandName(const char (&s)[N]) {
    for (std::size_t i = 0; i < N; ++i) chars[i] = s[i];
  }
  constexpr std::string_view view() const { return {chars, N - 1}; }
};

// What a body may need from one call. The arguments are taken out of *payload (prepared by
// prepare_payload), and what is left of it is released before the body runs.
struct CallInputs {
  AppState* state = nullptr;
  Payload* payload = nullptr;
  std::shared_ptr<AppHandle> app;
  std::shared_ptr<WindowHandle> window;
};

namespace registry_detail {

template <class... T>
struct types {};

template <class... L>
struct concat;
template <class... A>
struct concat<types<A...>> {
  using type = types<A...>;
};
template <class... A, class... B, class... Rest>
struct concat<types<A...>, types<B...>, Rest...> : concat<types<A..., B...>, Rest...> {};

template <class F>
struct callable : callable<decltype(&F::operator())> {};
template <class R, class... A>
struct callable<R (*)(A...)> {
  using params = types<std::remove_cvref_t<A>...>;
};
template <class R, class... A>
struct callable<R(A...)> : callable<R (*)(A...)> {};
template <class C, class R, class... A>
struct callable<R (C::*)(A...) const> : callable<R (*)(A...)> {};
template <class C, class R, class... A>
struct callable<R (C::*)(A...)> : callable<R (*)(A...)> {};

template <class Table, std::size_t I, std::size_t A>
using RowArgType = ArgType<Table::rows[I].args[A].kind, Table::rows[I].args[A].optional>;

template <class Table, std::size_t I, class Seq>
struct row_params;
template <class Table, std::size_t I, std::size_t... A>
struct row_params<Table, I, std::index_sequence<A...>> {
  static constexpr const CommandRow& row = Table::rows[I];
  using state_part = std::conditional_t<row.state, types<AppState>, types<>>;
  using handle_part = std::conditional_t<
      row.handle == HandleArg::App, types<std::shared_ptr<AppHandle>>,
      std::conditional_t<row.handle == HandleArg::Window, types<std::shared_ptr<WindowHandle>>, types<>>>;
  using type = typename concat<state_part, handle_part, types<RowArgType<Table, I, A>...>>::type;
};

// The parameter types, without references and const, that a body of row I of Table must take.
template <class Table, std::size_t I>
using TableRowParams = typename row_params<Table, I, std::make_index_sequence<Table::rows[I].arg_count>>::type;

// The same for row I of the program's table, kCommands.
template <std::size_t I>
using RowParams = TableRowParams<CommandTable, I>;

// Takes the arguments in row order (a braced list is evaluated left to right), releases the rest of
// the payload, then calls the body.
template <class Table, std::size_t I, class Body, std::size_t... A>
Answer invoke_row(const Body& body, CallInputs& in, std::index_sequence<A...>) {
  constexpr const CommandRow& row = Table::rows[I];
  std::tuple<RowArgType<Table, I, A>...> args{
      take_argument<row.args[A].kind, row.args[A].optional>(row.name, row.args[A], *in.payload)...};
  *in.payload = Payload{};
  if constexpr (row.state && row.handle == HandleArg::App) {
    return answer_from(body(*in.state, std::move(in.app), std::move(std::get<A>(args))...));
  } else if constexpr (row.state && row.handle == HandleArg::Window) {
    return answer_from(body(*in.state, std::move(in.window), std::move(std::get<A>(args))...));
  } else if constexpr (row.state) {
    return answer_from(body(*in.state, std::move(std::get<A>(args))...));
  } else if constexpr (row.handle == HandleArg::App) {
    return answer_from(body(std::move(in.app), std::move(std::get<A>(args))...));
  } else if constexpr (row.handle == HandleArg::Window) {
    return answer_from(body(std::move(in.window), std::move(std::get<A>(args))...));
  } else {
    return answer_from(body(std::move(std::get<A>(args))...));
  }
}

// Reads the arguments only, in the order invoke_row takes them, changing nothing.
template <class Table, std::size_t I, std::size_t... A>
void check_row(const Payload& payload, std::index_sequence<A...>) {
  constexpr const CommandRow& row = Table::rows[I];
  (check_argument<row.args[A].kind, row.args[A].optional>(row.name, row.args[A], payload), ...);
}

}  // namespace registry_detail

// True when Body names a command of the table and takes exactly that row's parameters.
template <CommandName Name, class Body>
constexpr bool body_fits() {
  constexpr std::size_t index = command_index(Name.view());
  if constexpr (index == kNoCommand) {
    return false;
  } else {
    return std::is_same_v<typename registry_detail::callable<Body>::params, registry_detail::RowParams<index>>;
  }
}

// The registry over a table type (see CommandTable in command_table.h). The program uses
// CommandRegistry, over kCommands; a test may build one over rows of its own (RowTable). Each table
// gets its own compile-time checks; nothing is looked up through the table type at run time beyond
// its find().
template <class Table>
class BasicCommandRegistry {
 public:
  static constexpr std::size_t kRowCount = Table::rows.size();

  // Runs one call: takes the arguments, runs the body, builds the answer. An argument error is
  // answered as its text; anything else thrown passes to the caller (an internal failure).
  using Invoker = std::function<Answer(CallInputs&)>;
  // Reads the arguments of a prepared payload only: throws ArgError with the text, or returns.
  using Checker = void (*)(const Payload&);

  template <CommandName Name, class Body>
  void add(Body body) {
    constexpr std::size_t index = row_index(Table::rows, Name.view());
    static_assert(index != kRowCount, "no command of this name in the command table");
    add_row<index>(std::move(body));
  }

  // The same as add(), naming the row by its index in the table's rows.
  template <std::size_t Index, class Body>
  void add_row(Body body) {
    static_assert(Index < kRowCount, "no such row in the command table");
    static_assert(std::is_same_v<typename registry_detail::callable<Body>::params,
                                 registry_detail::TableRowParams<Table, Index>>,
                  "the body's parameters differ from the command's row");
    using Seq = std::make_index_sequence<Table::rows[Index].arg_count>;
    Invoker invoker = [body = std::move(body)](CallInputs& in) -> Answer {
      try {
        return registry_detail::invoke_row<Table, Index>(body, in, Seq{});
      } catch (const ArgError& e) {
        return Answer::rejected(e.what());
      }
    };
    attach(Index, std::move(invoker),
           [](const Payload& p) { registry_detail::check_row<Table, Index>(p, Seq{}); });
  }

  // Ends registration. Afterwards the registry is read-only and safe to share between threads.
  void seal() { sealed_ = true; }
  bool sealed() const { return sealed_; }

  // The body of a row, or nullptr when none was added.
  const Invoker* body(std::size_t row) const {
    if (row >= kRowCount || !slots_[row].invoke) return nullptr;
    return &slots_[row].invoke;
  }

  // The argument reader of a command as a pure function: the text the page would receive for the
  // first argument that cannot be taken, or none when every argument reads. Runs no body, touches
  // no state, copies no JSON payload (a text one is copied to be parsed). A command without a body
  // answers the not-found text; a reader failing in any other way answers the internal-error text.
  // Thread-safe once sealed.
  std::optional<std::string> argument_error(std::string_view command, const Payload& payload) const;

 private:
  void attach(std::size_t row, Invoker invoker, Checker checker);

  struct Slot {
    Invoker invoke;
    Checker check = nullptr;
  };
  std::array<Slot, kRowCount> slots_;
  bool sealed_ = false;
};

template <class Table>
std::optional<std::string> BasicCommandRegistry<Table>::argument_error(std::string_view command,
                                                                       const Payload& payload) const {
  const std::size_t row = Table::find(command);
  if (row >= kRowCount || !slots_[row].check) return not_found_text(command);
  try {
    const auto* json = std::get_if<nlohmann::json>(&payload);
    if (std::holds_alternative<PayloadText>(payload)) {
      Payload parsed = payload;
      prepare_payload(parsed);
      slots_[row].check(parsed);
    } else if (json && json_read::nests_deeper_than(*json, kPayloadMaxDepth)) {
      slots_[row].check(PayloadText{.too_deep = true});  // as prepare_payload leaves it
    } else {
      slots_[row].check(payload);
    }
  } catch (const ArgError& e) {
    return std::string(e.what());
  } catch (...) {
    return internal_error_text(Table::rows[row].name);
  }
  return std::nullopt;
}

template <class Table>
void BasicCommandRegistry<Table>::attach(std::size_t row, Invoker invoker, Checker checker) {
  if (sealed_) throw std::logic_error("command registry is sealed: " + std::string(Table::rows[row].name));
  if (slots_[row].invoke) throw std::logic_error("command registered twice: " + std::string(Table::rows[row].name));
  slots_[row] = Slot{std::move(invoker), checker};
}

// Built once, in command_registry.cpp.
extern template class BasicCommandRegistry<CommandTable>;

// The program's registry, over kCommands. A class rather than an alias, so that a module's header
// can name it ahead (`class CommandRegistry;`).
class CommandRegistry final : public BasicCommandRegistry<CommandTable> {};

}  // namespace vyr
