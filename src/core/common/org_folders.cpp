/*
 * Lists the folder names and tests a name against them. The lower-cased keys are built once, on
 * the first test, from the same list, so a folder added there is recognized too.
 */
#include "core/common/org_folders.h"

#include <algorithm>

#include "core/common/text.h"

namespace ov {

const std::vector<std::string> ORG_FOLDERS = {"Transitions",     "Dirty Intros",    "Clean Intros",
                                              "Original Intro",  "Intros & Outros", "Instrumentals",
                                              "Acapellas",       "Videos",          "Other"};

bool is_org_folder(std::string_view name) {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    for (const auto& f : ORG_FOLDERS) k.push_back(lower(f));
    return k;
  }();
  // nfc() would replace ill-formed bytes, so such names are only lower-cased, which keeps those
  // bytes.
  std::string key = valid_utf8(name) ? lower(nfc(name)) : lower(name);
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

}  // namespace ov
