#include "core/scan/labels.h"

#include <cmath>

#include "core/common/numbers.h"

namespace ov {

namespace {

const char* kBpm = R"((\d{2,3}(?:\.\d)?))";
const char* kSep = R"(\s*(?:-|\x{2013}|\x{2014}|>|\x{2192}|to)\s*)";
const char* kWord = R"((?:transition|trans|tran|trn))";

struct Tables {
  std::vector<std::unique_ptr<Regex>> owned;
  std::vector<LabelPattern> labels;
  std::unique_ptr<Regex> word_first, numbers_first, brackets, tempo_tail, copy_tail, junk,
      non_alnum, spaces, copyish;

  Tables() {
    const std::pair<const char*, const char*> table[] = {
        {"dirty-intro", R"((dirty|explicit|dty)[\s\-_]*(intro)|intro[\s\-_]*(dirty|explicit|dty))"},
        {"clean-intro", R"((clean|cln)[\s\-_]*(intro)|intro[\s\-_]*(clean|cln))"},
        {"intro-outro", R"(intro[\s\-_/&]*(and[\s\-_]*)?outro)"},
        {"original-intro", R"(original[\s\-_]*intro|intro[\s\-_]*original)"},
        {"intro", R"(\bintro\b)"},
        {"outro", R"(\boutro\b)"},
        {"acapella", R"(\b(acapella|a[\s\-_]?cappella|acap|acca)\b)"},
        {"instrumental", R"(\b(instrumental|instrumentals|inst|instr|no[\s\-_]*vocals?)\b)"},
        {"edit",
         R"(\b(re-?edit|edit|redrum|remix|rmx|bootleg|blend|mashup|flip|quick[\s\-_]*hit(?:ter)?|transition|hype|club[\s\-_]*edit|short[\s\-_]*edit)\b)"},
        {"dirty", R"(\b(dirty|explicit|dty)\b)"},
        {"clean", R"(\b(clean|cln|radio[\s\-_]*edit)\b)"},
        {"original", R"(\b(original[\s\-_]*mix|original|og|extended[\s\-_]*mix|extended)\b)"},
    };
    for (auto& [label, pat] : table) {
      owned.push_back(std::make_unique<Regex>(pat));
      labels.push_back({label, owned.back().get()});
    }
    std::string bpm = kBpm, sep = kSep, word = kWord;
    word_first = std::make_unique<Regex>(R"(\b)" + word + R"(\b[\s:_]*\(?)" + bpm + sep + bpm +
                                         R"(\)?(?!\d))");
    numbers_first = std::make_unique<Regex>(R"((?<![\d.]))" + bpm + sep + bpm +
                                            R"(\s*(?:bpm\s*)?)" + word + R"(\b)");
    brackets = std::make_unique<Regex>(R"([\(\[\{].*?[\)\]\}])");
    tempo_tail = std::make_unique<Regex>(
        R"(\s+(?:\d{1,2}[ab]\s+\d{2,3}(?:\.\d)?|\d{2,3}(?:\.\d)?\s*bpm|(?:6|7|8|9|1[0-9])\d(?:\.\d)?)\s*$)");
    copy_tail = std::make_unique<Regex>(R"(\s(copy(?:\s\d)?)\s*$)");
    junk = std::make_unique<Regex>(R"(\b(\d{2,3}\s?bpm|\d{1,2}[ab]|v\d|\d{3}kbps|320|mp3|hq)\b)");
    non_alnum = std::make_unique<Regex>(R"([\W_]+)");
    spaces = std::make_unique<Regex>(R"(\s+)");
    copyish = std::make_unique<Regex>(R"((\bcopy\b|\s\(\d+\)$|\s\d$))");
  }
};

const Tables& T() {
  static const Tables t;
  return t;
}

bool has(const std::vector<std::string>& v, std::string_view s) {
  for (auto& x : v)
    if (x == s) return true;
  return false;
}

void remove(std::vector<std::string>& v, std::string_view s) {
  std::erase_if(v, [&](const std::string& x) { return x == s; });
}

// A BPM group as a number; digits only reach here, so parsing cannot fail.
double bpm_value(const std::string& text) {
  auto f = parse_decimal(text);
  return f ? f->value() : 0.0;
}

}  // namespace

const std::vector<LabelPattern>& label_patterns() { return T().labels; }
const Regex& transition_word_first() { return *T().word_first; }
const Regex& transition_numbers_first() { return *T().numbers_first; }

std::string stem_of(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(name);
  return std::string(name.substr(0, dot));
}

std::optional<std::pair<double, double>> transition_of(std::string_view stem_in) {
  std::string stem = display_utf8(stem_in);
  for (const Regex* re : {T().word_first.get(), T().numbers_first.get()}) {
    for (const auto& m : re->find_all(stem)) {
      double a = bpm_value(m.group(stem, 1)), b = bpm_value(m.group(stem, 2));
      if (a >= 60 && a <= 200 && b >= 60 && b <= 200 && a != b) return std::make_pair(a, b);
    }
  }
  return std::nullopt;
}

std::vector<std::string> labels_for(std::string_view stem_in) {
  std::string stem = display_utf8(stem_in);
  std::vector<std::string> out;
  for (const auto& lp : T().labels)
    if (lp.re->search(stem)) out.push_back(lp.label);
  if (has(out, "clean-intro") || has(out, "dirty-intro") || has(out, "intro-outro") ||
      has(out, "original-intro")) {
    remove(out, "intro");
    remove(out, "outro");
  }
  if (has(out, "dirty-intro")) remove(out, "dirty");
  if (has(out, "clean-intro")) remove(out, "clean");
  if (has(out, "original-intro")) remove(out, "original");
  if (transition_of(stem)) {
    remove(out, "edit");
    out.insert(out.begin(), "transition");
  }
  return out;
}

std::string transition_folder(std::pair<double, double> t) {
  auto whole = [](double v) {
    long long n = static_cast<long long>(round_places(v, 0));
    std::string s = std::to_string(n < 0 ? -n : n);
    if (s.size() < 3) s = std::string(3 - s.size(), '0') + s;
    return n < 0 ? "-" + s : s;
  };
  return whole(t.first) + "-" + whole(t.second) + (t.second > t.first ? " up" : " down");
}

std::string base_title(std::string_view stem_in) {
  const auto& t = T();
  std::string s = strip_accents(display_utf8(stem_in));
  s = t.word_first->replace_all(s, " ");
  s = t.numbers_first->replace_all(s, " ");
  s = t.brackets->replace_all(s, " ");
  s = t.tempo_tail->replace_all(s, "");
  s = t.copy_tail->replace_all(s, "");
  for (const auto& lp : t.labels) s = lp.re->replace_all(s, " ");
  s = t.junk->replace_all(s, " ");
  s = lower(s);
  s = t.non_alnum->replace_all(s, " ");
  s = t.spaces->replace_all(s, " ");
  return trim(s);
}

bool copyish(std::string_view stem) { return T().copyish->search(display_utf8(stem)).has_value(); }

}  // namespace ov
