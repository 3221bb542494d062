// The code search's case-free matching: a query already lower-cased against a file's text, read as
// full lower-casing would read it, without copying the text.
#pragma once

#include <string>
#include <string_view>

namespace vyr::code {

// Whether text, with A-Z read as a-z, contains lower_query (which holds no A-Z). Pure.
bool contains_ascii_folded(std::string_view text, std::string_view lower_query);

// Whether lower_full(text) contains lower_query (already lower-cased), lower-casing only the
// stretches around non-ASCII characters, between lowering boundaries: ASCII stretches are searched
// where they stand, read case-free. A match across stretches is found in the last bytes of what
// came before joined to the first bytes of what follows. No copy of the whole text is made.
class LoweredSearch {
 public:
  explicit LoweredSearch(std::string_view lower_query);

  // Whether lower_full(text) contains the query.
  bool contains(std::string_view text);

 private:
  // One stretch of the lowered text: ASCII as it stands (read case-free), or already lowered.
  bool piece(std::string_view p, bool ascii);
  static void append(std::string& out, std::string_view p, bool ascii);

  std::string_view q_;
  bool q_ascii_;
  std::string carry_, joint_, lowered_;
};

}  // namespace vyr::code
