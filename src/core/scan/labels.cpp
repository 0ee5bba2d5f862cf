#include "core/scan/labels.h"

#include <array>
#include <cmath>
#include <stdexcept>

#include "core/common/numbers.h"

namespace ov {

namespace {

const char* kBpm = R"((\d{2,3}(?:\.\d)?))";
const char* kSep = R"(\s*(?:-|\x{2013}|\x{2014}|>|\x{2192}|to)\s*)";
const char* kWord = R"((?:transition|trans|tran|trn))";

// Words one of which a pattern's match must hold, lower-cased: on plain ASCII text (where a
// caseless match is a lower-cased substring) a pattern whose words are all absent cannot
// match and is not run. Every scan runs some thirty patterns over every file name, and most
// names hold none of their words.
using Words = std::vector<std::string_view>;

// The words of every pattern, found in a text in one pass (a search per word per pattern
// showed in the profile): bit i of a mask stands for word i.
class Lexicon {
 public:
  using Mask = uint64_t;

  Mask bits(const Words& words) {
    Mask m = 0;
    for (auto w : words) m |= bit_of(w);
    return m;
  }

  /// The words plain ASCII text holds, caselessly.
  Mask held(std::string_view text) const {
    Mask m = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      for (const auto& [word, bit] : by_first_[folded(text[i])]) {
        if (word.size() > text.size() - i) continue;
        size_t k = 1;
        while (k < word.size() && folded(text[i + k]) == static_cast<unsigned char>(word[k])) ++k;
        if (k == word.size()) m |= bit;
      }
    }
    return m;
  }

 private:
  static unsigned char folded(char c) {
    return static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  Mask bit_of(std::string_view word) {
    auto& same_start = by_first_[folded(word[0])];
    for (const auto& [w, bit] : same_start)
      if (w == word) return bit;
    if (count_ == 64) throw std::logic_error("more pattern words than a mask holds");
    Mask bit = Mask{1} << count_++;
    same_start.emplace_back(word, bit);
    return bit;
  }
  std::array<std::vector<std::pair<std::string_view, Mask>>, 256> by_first_;
  int count_ = 0;
};
using Mask = Lexicon::Mask;

// The words of the transition patterns ("transition", "trans", "tran", "trn"), the bracket
// pattern, the tempo tail (a number), the copy tail and the junk pattern (a number or "hq").
const Words kTransitionWords = {"tr"};
const Words kBracketWords = {"(", "[", "{"};
const Words kDigits = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
const Words kCopyWords = {"copy"};
const Words kJunkWords = [] {
  Words w = kDigits;
  w.push_back("hq");
  return w;
}();

struct Tables {
  std::vector<std::unique_ptr<Regex>> owned;
  std::vector<LabelPattern> labels;
  Lexicon lexicon;
  std::vector<Mask> label_words;  // beside `labels`
  Mask transition_words, bracket_words, digits, copy_words, junk_words;
  std::unique_ptr<Regex> word_first, numbers_first, brackets, tempo_tail, copy_tail, junk,
      non_alnum, spaces, copyish;

  Tables() {
    struct Row {
      const char* label;
      const char* pattern;
      Words words;  // every alternative of the pattern holds one of these
    };
    const Row table[] = {
        {"dirty-intro", R"((dirty|explicit|dty)[\s\-_]*(intro)|intro[\s\-_]*(dirty|explicit|dty))", {"intro"}},
        {"clean-intro", R"((clean|cln)[\s\-_]*(intro)|intro[\s\-_]*(clean|cln))", {"intro"}},
        {"intro-outro", R"(intro[\s\-_/&]*(and[\s\-_]*)?outro)", {"intro"}},
        {"original-intro", R"(original[\s\-_]*intro|intro[\s\-_]*original)", {"intro"}},
        {"intro", R"(\bintro\b)", {"intro"}},
        {"outro", R"(\boutro\b)", {"outro"}},
        {"acapella", R"(\b(acapella|a[\s\-_]?cappella|acap|acca)\b)", {"acap", "cappella", "acca"}},
        {"instrumental", R"(\b(instrumental|instrumentals|inst|instr|no[\s\-_]*vocals?)\b)", {"inst", "vocal"}},
        {"edit",
         R"(\b(re-?edit|edit|redrum|remix|rmx|bootleg|blend|mashup|flip|quick[\s\-_]*hit(?:ter)?|transition|hype|club[\s\-_]*edit|short[\s\-_]*edit)\b)",
         {"edit", "redrum", "remix", "rmx", "bootleg", "blend", "mashup", "flip", "quick", "transition", "hype"}},
        {"dirty", R"(\b(dirty|explicit|dty)\b)", {"dirty", "explicit", "dty"}},
        {"clean", R"(\b(clean|cln|radio[\s\-_]*edit)\b)", {"clean", "cln", "radio"}},
        {"original", R"(\b(original[\s\-_]*mix|original|og|extended[\s\-_]*mix|extended)\b)",
         {"original", "og", "extended"}},
    };
    for (const auto& row : table) {
      owned.push_back(std::make_unique<Regex>(row.pattern));
      labels.push_back({row.label, owned.back().get()});
      label_words.push_back(lexicon.bits(row.words));
    }
    transition_words = lexicon.bits(kTransitionWords);
    bracket_words = lexicon.bits(kBracketWords);
    digits = lexicon.bits(kDigits);
    copy_words = lexicon.bits(kCopyWords);
    junk_words = lexicon.bits(kJunkWords);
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

// A stem as the patterns see it, with what decides whether a pattern can match it.
struct Subject {
  std::string text;
  bool ascii = false;
  Mask held = 0;  // the patterns' words `text` holds, when ascii

  explicit Subject(std::string t) : text(std::move(t)), ascii(all_ascii(text)) {
    if (ascii) held = T().lexicon.held(text);
  }
  // False only when no match is possible; text outside ASCII is always tried (a caseless
  // match there is more than a lower-cased substring, as the Kelvin sign matches "k").
  bool may_match(Mask words, bool shortcut) const { return !shortcut || !ascii || (held & words) != 0; }
};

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

namespace {

std::optional<std::pair<double, double>> transition_in(const Subject& stem, bool shortcut) {
  if (!stem.may_match(T().transition_words, shortcut)) return std::nullopt;
  for (const Regex* re : {T().word_first.get(), T().numbers_first.get()}) {
    for (const auto& m : re->find_all(stem.text)) {
      double a = bpm_value(m.group(stem.text, 1)), b = bpm_value(m.group(stem.text, 2));
      if (a >= 60 && a <= 200 && b >= 60 && b <= 200 && a != b) return std::make_pair(a, b);
    }
  }
  return std::nullopt;
}

std::vector<std::string> labels_of(std::string_view stem_in, bool shortcut) {
  const auto& t = T();
  Subject stem(display_utf8(stem_in));
  std::vector<std::string> out;
  for (size_t i = 0; i < t.labels.size(); ++i)
    if (stem.may_match(t.label_words[i], shortcut) && t.labels[i].re->search(stem.text))
      out.push_back(t.labels[i].label);
  if (has(out, "clean-intro") || has(out, "dirty-intro") || has(out, "intro-outro") ||
      has(out, "original-intro")) {
    remove(out, "intro");
    remove(out, "outro");
  }
  if (has(out, "dirty-intro")) remove(out, "dirty");
  if (has(out, "clean-intro")) remove(out, "clean");
  if (has(out, "original-intro")) remove(out, "original");
  if (transition_in(stem, shortcut)) {
    remove(out, "edit");
    out.insert(out.begin(), "transition");
  }
  return out;
}

// Lower-cased words joined by single spaces: what lower-casing, then turning every run of
// [\W_] into a space, collapsing white space and trimming make of plain ASCII text.
std::string ascii_words(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool gap = false;
  for (char c : s) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  return out;
}

std::string base_title_of(std::string_view stem_in, bool shortcut) {
  const auto& t = T();
  Subject stem(strip_accents(display_utf8(stem_in)));
  std::string s = stem.text;
  // On plain ASCII text the words are looked for in what is left of it: most names carry
  // their labels in brackets, which go first, and the label patterns then find none.
  // Replacing by a space or cutting keeps the text ASCII, so the words it still holds are
  // every word a match could need.
  bool quick = shortcut && stem.ascii;
  Mask held = stem.held;
  auto run = [&](const Regex& re, Mask words, std::string_view with) {
    if (quick && !(held & words)) return;
    s = re.replace_all(s, with);
    if (quick) held = t.lexicon.held(s);
  };
  run(*t.word_first, t.transition_words, " ");
  run(*t.numbers_first, t.transition_words, " ");
  run(*t.brackets, t.bracket_words, " ");
  run(*t.tempo_tail, t.digits, "");
  run(*t.copy_tail, t.copy_words, "");
  for (size_t i = 0; i < t.labels.size(); ++i) run(*t.labels[i].re, t.label_words[i], " ");
  run(*t.junk, t.junk_words, " ");
  if (quick) return ascii_words(s);
  s = lower(s);
  s = t.non_alnum->replace_all(s, " ");
  s = t.spaces->replace_all(s, " ");
  return trim(s);
}

}  // namespace

std::optional<std::pair<double, double>> transition_of(std::string_view stem_in) {
  return transition_in(Subject(display_utf8(stem_in)), true);
}

std::vector<std::string> labels_for(std::string_view stem) { return labels_of(stem, true); }

std::vector<std::string> labels_by_every_pattern(std::string_view stem) { return labels_of(stem, false); }

std::string transition_folder(std::pair<double, double> t) {
  auto whole = [](double v) {
    long long n = static_cast<long long>(round_places(v, 0));
    std::string s = std::to_string(n < 0 ? -n : n);
    if (s.size() < 3) s = std::string(3 - s.size(), '0') + s;
    return n < 0 ? "-" + s : s;
  };
  return whole(t.first) + "-" + whole(t.second) + (t.second > t.first ? " up" : " down");
}

std::string base_title(std::string_view stem) { return base_title_of(stem, true); }

std::string base_title_by_every_pattern(std::string_view stem) { return base_title_of(stem, false); }

bool copyish(std::string_view stem) { return T().copyish->search(display_utf8(stem)).has_value(); }

}  // namespace ov
