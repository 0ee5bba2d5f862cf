// The organize folders: the folders Organize My Drive sorts songs into under the output
// folder. The library walk enters them (and nothing else there), so a drive stays one
// library after it was organized; a clean-up's holding folder may not take their names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ov {

/// The organize folders under OUT_DIR, in their default order; "Other" always stands last.
extern const std::vector<std::string> ORG_FOLDERS;

/// True when `name` names an organize folder, compared as names collide on macOS and exFAT
/// volumes (NFC, any letter case).
bool is_org_folder(std::string_view name);

}  // namespace ov
