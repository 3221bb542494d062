/*
 * Reads ranged line edits from JSON and applies them to one workspace file. read_text_edit takes
 * an edit, and its range, either as an object or as a two-element array, throwing
 * json_read::ReadError on bad input; the ArgReader specialisation runs it over each element of an
 * array. apply_edits_to_text splits the text into lines, applies the edits from the highest start
 * line down, and joins the result with LF. apply_edit_command keeps the workspace lock through
 * path resolution, reading, editing and writing, and writes only after every edit has succeeded.
 */
#include "tools/code/line_edits.h"

#include <algorithm>

#include "app/app_state.h"
#include "base/json_read.h"
#include "tools/workspace/tool_text.h"
#include "tools/workspace/workspace_files.h"
#include "tools/workspace/workspace_fs.h"

namespace vyr::code {
namespace jr = json_read;
namespace {

// These names appear in the reader's error texts, e.g. "expected struct TextEdit".
constexpr std::string_view kEditStruct = "struct TextEdit";
constexpr std::string_view kRangeStruct = "struct TextRange";

std::uint64_t read_line_number(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  return jr::read_u64(v);  // throws the reader's text for every other value
}

// Only a missing key is rejected here; extra keys in the object are never looked at.
const nlohmann::json& field(const nlohmann::json::object_t& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end()) throw jr::ReadError(jr::missing_field(name));
  return it->second;
}

// An array of 3 elements in a range gives "invalid length 3, expected struct TextRange with 2
// elements".
void check_length(const nlohmann::json& array, std::string_view record) {
  if (array.size() != 2)
    throw jr::ReadError("invalid length " + std::to_string(array.size()) + ", expected " + std::string(record) +
                        " with 2 elements");
}

// No ordering check here: [7, 5] reads fine and is rejected later by apply_edits_to_text against
// the file's line count.
TextRange read_range(const nlohmann::json& v) {
  if (v.is_array()) {
    check_length(v, kRangeStruct);
    return TextRange{read_line_number(v[0]), read_line_number(v[1])};
  }
  const auto& object = jr::read_object(v, kRangeStruct, jr::StringContent::Shown);
  TextRange range;
  range.start_line = read_line_number(field(object, "start_line"));
  range.end_line = read_line_number(field(object, "end_line"));
  return range;
}

}  // namespace

TextEdit read_text_edit(const nlohmann::json& v) {
  if (v.is_array()) {
    check_length(v, kEditStruct);
    TextEdit edit;
    edit.range = read_range(v[0]);
    edit.replacement = jr::read_string(v[1], jr::StringContent::Shown);
    return edit;
  }
  const auto& object = jr::read_object(v, kEditStruct, jr::StringContent::Shown);
  TextEdit edit;
  edit.range = read_range(field(object, "range"));
  edit.replacement = jr::read_string(field(object, "replacement"), jr::StringContent::Shown);
  return edit;
}

// "a\r\nb\n" gives "a" and "b": the loop stops once start reaches the end, so the final LF adds no
// empty line; "a\r" with no LF stays "a\r".
std::vector<std::string_view> split_edit_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = lf + 1;
  }
  return lines;
}

CommandResult<std::string> apply_edits_to_text(std::string_view text, std::vector<TextEdit> edits) {
  std::vector<std::string_view> lines = split_edit_lines(text);
  std::stable_sort(edits.begin(), edits.end(),
                   [](const TextEdit& x, const TextEdit& y) { return x.range.start_line > y.range.start_line; });
  for (const TextEdit& edit : edits) {
    // n is re-read for each edit because earlier replacements change the line count; for an empty
    // text n is 0, so every edit fails.
    const std::uint64_t n = lines.size();
    const std::uint64_t start = edit.range.start_line, end = edit.range.end_line;
    // start 0 is refused here before start - 1 is computed, which would otherwise wrap around.
    if (start == 0 || start > n)
      return CommandError{"Invalid start_line " + std::to_string(start) + " (file has " + std::to_string(n) + " lines)"};
    if (end < start || end > n)
      return CommandError{"Invalid range " + std::to_string(start) + "-" + std::to_string(end) + " (file has " +
                          std::to_string(n) + " lines)"};
    // An empty replacement yields no lines, so the range is simply deleted.
    const std::vector<std::string_view> replacement = split_edit_lines(edit.replacement);
    const auto first = lines.begin() + static_cast<std::ptrdiff_t>(start - 1);
    const auto past = lines.begin() + static_cast<std::ptrdiff_t>(end);
    const auto at = lines.erase(first, past);
    lines.insert(at, replacement.begin(), replacement.end());
  }
  std::string out;
  // One byte per line for the LF separators plus all line bytes; the extra 1 in the reserve is for
  // the trailing LF.
  std::size_t total = lines.size();
  for (const std::string_view l : lines) total += l.size();
  out.reserve(total + 1);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out.append(lines[i]);
  }
  // "x\r\ny\r\n" comes out as "x\ny\n": the split drops the CR before each LF, the join uses LF,
  // and this step restores the final LF.
  if (!text.empty() && text.back() == '\n') out += '\n';
  return out;
}

CommandResult<nlohmann::json> apply_edit_command(AppState& state, const std::string& workspace_id,
                                                 const std::string& file_path, std::vector<TextEdit> edits) {
  auto workspace = state.workspace->lock();
  const workspace::WorkspaceTarget target = workspace::open_workspace_target(workspace->root, workspace_id, file_path);
  const workspace::WorkspaceResolution& where = target.where;
  switch (where.kind) {
    case workspace::WorkspaceResolution::Kind::Refused: return CommandError{workspace::kTraversalBlocked};
    case workspace::WorkspaceResolution::Kind::CannotCreate: return CommandError{"Cannot create workspace dir: " + where.error};
    case workspace::WorkspaceResolution::Kind::CannotCanonicalise: return CommandError{"Cannot resolve workspace: " + where.error};
    case workspace::WorkspaceResolution::Kind::Path: break;
  }
  // Never waits on a FIFO or device: the lock is held.
  const workspace::WorkspaceRead text = workspace::read_workspace_text(target.folder, where.beneath);
  switch (text.outcome) {
    case workspace::WorkspaceRead::Outcome::NotFound: return CommandError{"File not found: " + file_path};
    case workspace::WorkspaceRead::Outcome::IsDirectory: return CommandError{"Path is a directory: " + file_path};
    case workspace::WorkspaceRead::Outcome::Failed: return CommandError{"Cannot read file: " + text.text};
    case workspace::WorkspaceRead::Outcome::Text: break;
  }
  // The count is taken now because edits is moved into the call below.
  const std::size_t count = edits.size();
  CommandResult<std::string> edited = apply_edits_to_text(text.text, std::move(edits));
  // Returning before the write leaves the file on disk unchanged.
  if (!edited.ok()) return edited.error();
  const workspace::WorkspaceWrite written = workspace::write_workspace_file(target.folder, where.beneath, edited.value(), false);
  if (written.error) return CommandError{"Cannot write file: " + workspace::os_error_text(written.error)};
  nlohmann::json answer;
  answer["edits_applied"] = count;
  answer["file_path"] = file_path;
  answer["success"] = true;
  return answer;
}

}  // namespace vyr::code

namespace vyr {

// The first element that fails to read throws, and no edits are returned.
ArgReader<ArgKind::Edits>::type ArgReader<ArgKind::Edits>::read(const nlohmann::json& value) {
  if (!value.is_array()) throw json_read::ReadError(json_read::invalid_type(json_read::found(value, json_read::StringContent::Shown), "a sequence"));
  type edits;
  edits.reserve(value.size());
  for (const nlohmann::json& e : value) edits.push_back(code::read_text_edit(e));
  return edits;
}

}  // namespace vyr
