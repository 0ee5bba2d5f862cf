// Reading meaning from file names: version labels, transitions, base titles and copy
// suffixes. Pure functions over text; patterns are compiled once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/text.h"

namespace ov {

/// The ordered (label, pattern) table of version labels.
struct LabelPattern {
  std::string label;
  const Regex* re;
};
const std::vector<LabelPattern>& label_patterns();

/// The two transition patterns: word first, then numbers first. Groups 1 and 2 are the BPMs.
const Regex& transition_word_first();
const Regex& transition_numbers_first();

/// Version labels of a file name's stem, by the label rule.
std::vector<std::string> labels_for(std::string_view stem);

/// (from BPM, to BPM) of a transition named in the stem, or absent.
std::optional<std::pair<double, double>> transition_of(std::string_view stem);

/// Folder name of a transition pair: (98, 120) -> "098-120 up".
std::string transition_folder(std::pair<double, double> t);

/// Base title used to group versions (lower-case words; may be empty).
std::string base_title(std::string_view stem);

/// labels_for and base_title with every pattern run, none skipped for lacking its words:
/// what the quick forms must always equal.
std::vector<std::string> labels_by_every_pattern(std::string_view stem);
std::string base_title_by_every_pattern(std::string_view stem);

/// True when the stem looks like a copy ("copy", " (2)" or " 2" at the end).
bool copyish(std::string_view stem);

/// The stem of a file name: the name without its last extension.
std::string stem_of(std::string_view name);

}  // namespace ov
