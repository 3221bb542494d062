// The symbol patterns of the code index: for each file extension, the expressions whose first
// group names a symbol, with the kind label each gives it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/regex.h"

namespace vyr::code {

// The kind label of a kind number (what kind() of a Matcher answers). Pure.
const char* kind_text(std::uint8_t number);

struct PatternRow;

// One expression of the table, JIT-compiled, with the text every match contains. Searched by one
// thread at a time.
class Matcher {
 public:
  explicit Matcher(const PatternRow& row);

  std::uint8_t kind() const { return kind_; }
  const std::string& literal() const { return literal_; }

  // The first group of the leftmost match in line, when it took part.
  std::optional<std::string_view> first_group(std::string_view line);

 private:
  std::uint8_t kind_;
  std::string literal_;
  std::optional<Regex> regex_;
  Regex::Match match_;  // kept to reuse its storage
};

using MatcherList = std::vector<std::unique_ptr<Matcher>>;

// The whole table compiled: extension (without its dot) -> its matchers, in table order. Each call
// compiles anew, so each caller owns its matchers.
std::unordered_map<std::string, MatcherList> compile_symbol_table();

}  // namespace vyr::code
