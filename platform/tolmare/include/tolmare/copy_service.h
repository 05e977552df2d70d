#pragma once
// CopyService: copies and renames files and folders on disk together with
// what the library keeps of them (ids stay with renamed objects; copies get
// new ids carrying the source's metadata, comments, folder icons and version
// control).
//
// Each operation does its file work first, with no store handle open, then
// updates the store in one transaction. A failed store update after a
// rename moves the file back. Paths are made absolute and normal first.

#include "tolmare/api.h"
#include "tolmare/result.h"

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace qvsync {

enum class VariableIdentifier : int { SquareBrackets = 0, CurlyBrackets = 1 };

class CopyService {
 public:
  explicit CopyService(std::shared_ptr<Api> api);

  // `workspaceId`, when given, must be the workspace of the target's
  // project (invalid_argument otherwise); without it the target's own
  // project decides. Errors of all copies: not_found (no source, or no
  // folder to put the target in), not_a_file / not_a_folder (a source or
  // target of the other kind), already_exists (a target, or for folders any
  // entry in it, exists and `overwrite` is false), invalid_argument (a
  // folder copied into itself).
  Status copyFile(const std::string& source, const std::string& target, bool overwrite,
                  const std::optional<std::string>& workspaceId);
  Status copyFolder(const std::string& source, const std::string& target, bool overwrite,
                    const std::optional<std::string>& workspaceId);

  // Moves the file or folder to `target` (already_exists when something is
  // there). Ids stay with the moved objects.
  Status renameFile(const std::string& source, const std::string& target);
  Status renameFolder(const std::string& source, const std::string& target);

  // Copies the template folder `source` to `target` with the variables
  // resolved in the target path and in the name of every copied entry. With
  // `skipRoot` the template's content goes into the target itself, without
  // it into target/<resolved name of the template>. `filesOnly` carries the
  // metadata of files alone, otherwise of folders too. Returns the path of
  // the new folder; already_exists when it exists; invalid_argument when a
  // resolved name is empty, "." or "..", or holds a separator.
  Result<std::string> copyFromTemplate(const std::string& source, const std::string& target,
                                       const std::map<std::string, std::string>& variables, bool skipRoot,
                                       VariableIdentifier identifier, bool filesOnly,
                                       const std::optional<std::string>& workspaceId);

  // `text` with every variable replaced by its value, left to right, each
  // place replaced once (a value is not searched again). Keys are written
  // with their brackets ("[project]"); keys not enclosed in the brackets of
  // `identifier` are left alone.
  std::string resolveVariables(const std::string& text, const std::map<std::string, std::string>& variables,
                               VariableIdentifier identifier);
};

}  // namespace qvsync
