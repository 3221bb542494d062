// Ranged line edits: one text file inside a workspace, a list of edits each replacing a range of
// whole lines (1-based, both ends included), applied bottom-up, the file read once and written once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/command_args.h"
#include "ipc/command_result.h"

namespace vyr {
struct AppState;
}

namespace vyr::code {

struct TextRange {
  std::uint64_t start_line = 0;
  std::uint64_t end_line = 0;
};

struct TextEdit {
  TextRange range;
  std::string replacement;
};

// Reads one edit: an object with `range` and `replacement` (other keys ignored) or an array of
// exactly [range, replacement]; a range is an object with `start_line` and `end_line` or an array of
// exactly two numbers. Line numbers must be non-negative integers within 64 bits. Throws
// json_read::ReadError with the reader's text ("invalid type: string \"x\", expected struct TextEdit").
TextEdit read_text_edit(const nlohmann::json& value);

// The lines of text for edits: cut at each LF, a CR just before the LF dropped, a lone CR kept inside
// the line; a final LF adds no line; an empty text has none.
std::vector<std::string_view> split_edit_lines(std::string_view text);

// Applies the edits to text in memory: a stable sort by start_line, highest first, each checked
// against the current line count before any arithmetic. Answers the new text, or the first edit's
// failure ("Invalid start_line ...", "Invalid range ..."). Lines are joined with LF; when text ended
// with LF, the result ends with one more LF.
CommandResult<std::string> apply_edits_to_text(std::string_view text, std::vector<TextEdit> edits);

// The command: holds the workspace lock from before the path checks until the answer is built,
// confines file_path to the workspace folder, then reads (workspace::read_workspace_text: a FIFO or device
// is answered at once, "Cannot read file: " + read_file's text), edits and writes the file
// (workspace::write_workspace_file) through the descriptor core, never following a link put in since the
// check. Answers {"edits_applied", "file_path", "success"} or the error text; a failure writes nothing.
CommandResult<nlohmann::json> apply_edit_command(AppState& state, const std::string& workspace_id,
                                                 const std::string& file_path, std::vector<TextEdit> edits);

}  // namespace vyr::code

namespace vyr {

// The `edits` argument: a JSON array of TextEdit.
template <>
struct ArgReader<ArgKind::Edits> {
  using type = std::vector<code::TextEdit>;
  static type read(const nlohmann::json& value);
};

}  // namespace vyr
