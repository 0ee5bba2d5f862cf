/*
 * Sorts free-text genre tags into a fixed set of coloured buckets and totals them as whole
 * percentages. For one song, assign tries the tag through bucket, which cleans and folds the text,
 * discards placeholders and walks an ordered rule list; only when that yields nothing are the
 * folder names tried. summarize counts such placements and shapes them into shares. The rule
 * tables are built on first use and only read afterwards. A separate last part keeps a small JSON
 * record of an agreement on disk, which agree writes and agreed checks.
 */
#include "core/results/genre.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <memory>
#include <numeric>
#include <set>
#include <system_error>
#include <unordered_map>

#include "core/common/app.h"
#include "core/common/genres.h"
#include "core/common/text.h"

namespace ov::genre {

// The order is part of the behaviour: it breaks ties between equal counts, and the last entry
// lends its colour to unknown names. Bucket names in the rule tables must match these exactly, or
// color_of and bucket_order treat them as unknown.
const std::vector<BucketDef> BUCKETS = {
    {"Hip Hop", "#F5B301"},      {"R&B / Soul", "#E8432E"},   {"Latin", "#FF7A1A"},
    {"House / Dance", "#9B5CFF"}, {"Rock / Alt", "#22C7E0"},   {"Oldies / 80s", "#3DDC84"},
    {"Pop / Top 40", "#FF4FA3"}, {"Reggae", "#C9A227"},       {"Freestyle", "#6E7BFF"},
    {"Other", "#8A8F98"},
};

// Compared with what placeholder() leaves of a tag, so an entry may hold only the letters a-z and
// '/'; one with a digit, space or capital could never match.
const std::vector<std::string_view> PLACEHOLDERS = {
    "n/a",   "na",      "misc",    "none",     "null",      "blank",         "genre",
    "other", "default", "unknown", "untagged", "undefined", "unclassifiable",
};

namespace {

constexpr const char* kOther = "Other";

// One tag rule: a plain substring, or a pattern when `re` is set.
struct TagRule {
  std::string_view text;
  const char* bucket;
  bool pattern = false;
};

// Tried in order on the lower-cased tag; the first match decides, so "rap metal" must
// come before the rap rules and "reggaeton" before "reggae".
const std::vector<TagRule>& tag_rules() {
  // Plain entries match anywhere in the tag, so stems such as "electr" and "altern" cover their
  // longer forms. Patterns are used where that would catch too much: \b keeps "wrap" out of the
  // rap rule, and the lookbehind keeps the 80 in "180" from matching.
  static const std::vector<TagRule> rules = {
      {"rap metal", "Rock / Alt"},
      {R"(\bhip)", "Hip Hop", true},
      {R"(\b(?:t?rap))", "Hip Hop", true},
      {"urban", "Hip Hop"},
      {"r&b", "R&B / Soul"},
      {"r & b", "R&B / Soul"},
      {"r and b", "R&B / Soul"},
      {"rnb", "R&B / Soul"},
      {"soul", "R&B / Soul"},
      {"funk", "R&B / Soul"},
      {"latin", "Latin"},
      {"banda", "Latin"},
      {"durang", "Latin"},
      {"reggaeton", "Latin"},
      {"regueton", "Latin"},
      {"reggae", "Reggae"},
      {"house", "House / Dance"},
      {"dance", "House / Dance"},
      {"club", "House / Dance"},
      {"electr", "House / Dance"},
      {"freestyle", "Freestyle"},
      {"top 40", "Pop / Top 40"},
      {"top40", "Pop / Top 40"},
      {R"(\bpop)", "Pop / Top 40", true},
      {"mainstream", "Pop / Top 40"},
      {"oldies", "Oldies / 80s"},
      {R"((?<!\d)80)", "Oldies / 80s", true},
      {"rock", "Rock / Alt"},
      {"altern", "Rock / Alt"},
      {"blues", "Rock / Alt"},
  };
  return rules;
}

struct CompiledRule {
  std::unique_ptr<Regex> re;
  const char* bucket;
};

// The pattern rules compiled once, by their position in tag_rules().
const std::vector<std::unique_ptr<Regex>>& tag_patterns() {
  static const std::vector<std::unique_ptr<Regex>> compiled = [] {
    std::vector<std::unique_ptr<Regex>> v;
    // Plain rules get a null entry, so index i means the same rule in both lists; bucket() relies
    // on that and reads null as "use a substring search".
    for (const auto& r : tag_rules()) v.push_back(r.pattern ? std::make_unique<Regex>(r.text) : nullptr);
    return v;
  }();
  return compiled;
}

// Tried in order on one folder name at a time. Unlike the tag rules these need whole words, since
// folder names are freer text: "warehouse" is not "house". Rap metal comes first here too, ahead
// of the plain rap rule.
const std::vector<CompiledRule>& folder_rules() {
  static const std::vector<CompiledRule> rules = [] {
    const std::pair<const char*, const char*> src[] = {
        {R"(\brap\s*metal\b)", "Rock / Alt"},
        {R"(\b(?:reggaeton|regueton|reggaetón|latin|latino|latina|banda|cumbia|durangense|bachata|salsa)\b)", "Latin"},
        {R"(\breggae\b)", "Reggae"},
        {R"(\b(?:hip[\s_-]*hop|hiphop|rap|trap)\b)", "Hip Hop"},
        {R"(\b(?:r\s*&\s*b|r\s*n\s*b|rnb|r and b)\b)", "R&B / Soul"},
        {R"(\bfreestyle\b)", "Freestyle"},
        {R"(\btop\s*40\b)", "Pop / Top 40"},
        {R"(\b(?:house|edm|dance)\b)", "House / Dance"},
        {R"(\b(?:oldies|80s|80's|1980s|90s|90's|1990s)\b)", "Oldies / 80s"},
        {R"(\brock\b)", "Rock / Alt"},
    };
    std::vector<CompiledRule> v;
    for (const auto& [pattern, bucket] : src) v.push_back({std::make_unique<Regex>(pattern), bucket});
    return v;
  }();
  return rules;
}

const Regex& spaces() {
  static const Regex re(R"(\s+)");
  return re;
}

// Lower-cased and composed: "REGGAETÓN" typed on one machine and stored decomposed on
// another are the same spelling.
std::string folded(std::string_view cleaned) { return nfc(lower(cleaned)); }

// Spaces, digits and punctuation are dropped before the lookup, so "[unknown]" and "un-tagged"
// both count. A tag with no such letters leaves an empty text, which is not in the list, and so is
// not a placeholder.
bool placeholder(std::string_view low) {
  std::string letters;
  for (char c : low)
    if ((c >= 'a' && c <= 'z') || c == '/') letters += c;
  return std::find(PLACEHOLDERS.begin(), PLACEHOLDERS.end(), letters) != PLACEHOLDERS.end();
}

// Brings paths to one form so that folder_bucket can compare them byte by byte: forward slashes,
// composed accents and no trailing slash, except that a lone "/" stays.
std::string slashes(std::string_view p) {
  std::string s(p);
  std::replace(s.begin(), s.end(), '\\', '/');
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return nfc(s);
}

int bucket_order(const std::string& name) {
  for (size_t i = 0; i < BUCKETS.size(); ++i)
    if (name == BUCKETS[i].name) return static_cast<int>(i);
  return static_cast<int>(BUCKETS.size());
}

const char* color_of(const std::string& name) {
  for (const auto& b : BUCKETS)
    if (name == b.name) return b.color;
  return BUCKETS.back().color;
}

// Largest first; equal counts in bucket order.
void order(std::vector<BucketShare>& v) {
  std::stable_sort(v.begin(), v.end(), [](const BucketShare& a, const BucketShare& b) {
    if (a.count != b.count) return a.count > b.count;
    return bucket_order(a.name) < bucket_order(b.name);
  });
}

// Shares are taken over the listed buckets alone, so this must run again whenever entries are
// merged or removed.
void split(std::vector<BucketShare>& v) {
  std::vector<long long> counts;
  long long total = 0;
  for (const auto& b : v) {
    counts.push_back(b.count);
    total += b.count;
  }
  auto pct = pct_split(counts, total);
  for (size_t i = 0; i < v.size(); ++i) v[i].pct = pct[i];
}

bool any_zero(const std::vector<BucketShare>& v) {
  return std::any_of(v.begin(), v.end(), [](const BucketShare& b) { return b.pct == 0; });
}

std::string utc_now_text() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// A set value in the stored object: true, a non-zero number, a non-empty text or list.
bool truthy(const nlohmann::json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return false;
}

}  // namespace

std::string note_2(long long n) {
  return with_commas(n) + (n == 1 ? " song has" : " songs have") +
         " no genre because the place they were downloaded from didn't provide one. Record pools "
         "usually tag their files.";
}

std::string clean_raw(std::string_view raw) {
  std::string s(raw);
  // A NUL inside the text, as between the values of a multi-value tag, becomes a space so that
  // words on either side stay apart.
  std::replace(s.begin(), s.end(), '\0', ' ');
  s = trim(s);
  static const Regex number(R"(\(?([0-9]{1,3})\)?)");
  // "17" and "(17)" both look up key 17. A number absent from the table gives an empty text, which
  // bucket() takes as no genre. At most three digits match, so stoi cannot overflow.
  if (number.full_match(s)) {
    auto m = number.search(s);
    auto it = ID3V1_GENRES.find(std::stoi(m->group(s, 1)));
    return it == ID3V1_GENRES.end() ? std::string() : it->second;
  }
  // A number followed by text gives way to the text: "(17)Rock" becomes "Rock".
  static const Regex lead(R"(^\([0-9]+\))");
  if (auto m = lead.search(s)) s = trim(std::string_view(s).substr(m->end));
  return s;
}

// Absent means the tag says nothing: empty, an unlisted number or a placeholder. Real text that no
// rule knows is "Other" instead. For example "Trap  Metal" folds to "trap metal", which contains
// "rap metal", so the first rule makes it "Rock / Alt" before the trap pattern is tried.
std::optional<std::string> bucket(std::string_view raw) {
  std::string c = clean_raw(raw);
  if (c.empty()) return std::nullopt;
  std::string low = folded(c);
  if (placeholder(low)) return std::nullopt;
  // The rules are written without accents: "Reggaetón" must meet "reggaeton" (Latin)
  // before it would meet "reggae".
  std::string t = spaces().replace_all(strip_accents(low), " ");
  const auto& rules = tag_rules();
  const auto& compiled = tag_patterns();
  for (size_t i = 0; i < rules.size(); ++i) {
    bool hit = compiled[i] ? compiled[i]->search(t).has_value() : t.find(rules[i].text) != std::string::npos;
    if (hit) return std::string(rules[i].bucket);
  }
  return std::string(kOther);
}

std::optional<std::string> folder_bucket(std::string_view dirpath, std::string_view root) {
  std::string dir = slashes(dirpath);
  std::string rel = dir;
  if (!root.empty()) {
    std::string r = slashes(root);
    if (dir == r) return std::nullopt;
    // The closing slash keeps "/music2" from passing as a folder inside "/music". A path outside
    // the root keeps its full length, so all its folder names are considered.
    std::string prefix = r == "/" ? r : r + "/";
    if (dir.compare(0, prefix.size(), prefix) == 0) rel = dir.substr(prefix.size());
  }
  // Deepest first: "Latin/Bachata" is decided by "Bachata".
  std::vector<std::string> names;
  size_t from = 0;
  while (from <= rel.size()) {
    size_t slash = rel.find('/', from);
    if (slash == std::string::npos) slash = rel.size();
    // Leading or doubled slashes produce empty pieces, which are skipped.
    if (slash > from) names.push_back(rel.substr(from, slash - from));
    from = slash + 1;
  }
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    std::string name = *it;
    // An underscore counts as a word character in a pattern, so without this "old_house" would
    // have no word boundary before "house".
    std::replace(name.begin(), name.end(), '_', ' ');
    for (const auto& rule : folder_rules())
      if (rule.re->search(name)) return std::string(rule.bucket);
  }
  return std::nullopt;
}

Placement assign(std::string_view raw, std::string_view dirpath, std::string_view root) {
  // A tag that lands in "Other" still wins over the folder, because bucket() did return a value.
  if (auto b = bucket(raw)) return {std::move(b), "tag"};
  if (!dirpath.empty())
    if (auto b = folder_bucket(dirpath, root)) return {std::move(b), "folder"};
  return {};
}

// Rounds every share down, then hands the missing points to the largest remainders, earlier
// entries first on a tie. Counts 1, 1, 1 of 3 give 33 each with equal remainders, so the result is
// 34, 33, 33. A total of zero or less gives all zeros.
std::vector<int> pct_split(const std::vector<long long>& counts, long long total) {
  std::vector<int> out(counts.size(), 0);
  if (total <= 0) return out;
  // Remainders as whole numbers (count x 100 mod total): quotients in floating point can
  // make two equal remainders compare unequal and hand the point to the wrong bucket.
  std::vector<long long> rem(counts.size());
  int sum = 0;
  for (size_t i = 0; i < counts.size(); ++i) {
    out[i] = static_cast<int>(counts[i] * 100 / total);
    rem[i] = counts[i] * 100 % total;
    sum += out[i];
  }
  std::vector<size_t> by_rem(counts.size());
  std::iota(by_rem.begin(), by_rem.end(), 0);
  std::stable_sort(by_rem.begin(), by_rem.end(), [&](size_t a, size_t b) { return rem[a] > rem[b]; });
  // When the counts add up to the total, rounding down loses less than one point per entry, so one
  // pass is enough to reach 100.
  for (size_t k = 0; sum < 100 && k < by_rem.size(); ++k, ++sum) ++out[by_rem[k]];
  return out;
}

Summary summarize(const std::vector<std::string>& genres, const std::vector<Placement>* assigned) {
  Summary s;
  std::map<std::string, long long> per;
  std::set<std::string> spellings;
  std::unordered_map<std::string, std::string> spelled;  // raw text -> its spelling, worked out once
  for (size_t i = 0; i < genres.size(); ++i) {
    // Without a ready placement at this index the tag alone decides; no folder is known here.
    Placement p = assigned && i < assigned->size() ? (*assigned)[i] : assign(genres[i]);
    ++s.total;
    if (!p.bucket) {
      ++s.untagged;
      continue;
    }
    ++per[*p.bucket];
    if (p.source == "folder") ++s.from_folder;
    // Only tags that decided a bucket count as spellings, compared after cleaning and folding, so
    // "Rock" and "ROCK" are one.
    if (p.source == "tag") {
      auto it = spelled.find(genres[i]);
      if (it == spelled.end()) it = spelled.emplace(genres[i], folded(clean_raw(genres[i]))).first;
      spellings.insert(it->second);
    }
  }
  s.tagged = s.total - s.untagged;
  s.spellings = static_cast<long long>(spellings.size());

  std::vector<BucketShare> v;
  for (const auto& [name, n] : per) v.push_back({name, n, 0, color_of(name)});
  order(v);
  split(v);
  if (any_zero(v)) {
    // Slivers too small for a whole percent go into "Other" rather than vanish.
    long long folded_in = 0;
    // Counts 994, 3 and 3 split as 100, 0 and 0. The two small ones merge into an "Other" of 6,
    // and the new split gives 99 and 1.
    std::vector<BucketShare> kept;
    for (auto& b : v) {
      if (b.pct == 0) folded_in += b.count;
      else kept.push_back(b);
    }
    // An "Other" that was itself at zero is already part of folded_in, so adding a new entry
    // cannot list it twice.
    auto other = std::find_if(kept.begin(), kept.end(), [](const BucketShare& b) { return b.name == kOther; });
    if (other != kept.end()) other->count += folded_in;
    else kept.push_back({kOther, folded_in, 0, color_of(kOther)});
    order(kept);
    split(kept);
    // Even merged, the slivers may not reach a percent: 996, 2 and 2 become 996 and 4, again 100
    // and 0. Zero entries are then dropped, so the bucket counts can add up to less than the
    // tagged total.
    if (any_zero(kept)) {
      kept.erase(std::remove_if(kept.begin(), kept.end(), [](const BucketShare& b) { return b.pct == 0; }),
                 kept.end());
      split(kept);
    }
    v = std::move(kept);
  }
  s.buckets = std::move(v);
  return s;
}

nlohmann::json to_json(const Summary& s) {
  nlohmann::json buckets = nlohmann::json::array();
  for (const auto& b : s.buckets)
    buckets.push_back({{"name", b.name}, {"count", b.count}, {"pct", b.pct}, {"color", b.color}});
  return {{"total", s.total},           {"tagged", s.tagged},       {"untagged", s.untagged},
          {"from_folder", s.from_folder}, {"spellings", s.spellings}, {"buckets", buckets}};
}

std::filesystem::path agreement_path(const std::filesystem::path& home) {
  return (home.empty() ? ov_home() : home) / "genre_agreement.json";
}

nlohmann::json agreement(const std::filesystem::path& home) {
  try {
    auto text = read_whole_file(agreement_path(home));
    if (!text) return nlohmann::json::object();
    // With exceptions turned off, malformed text parses to a discarded value, which is not an
    // object and so ends as the empty one.
    auto j = nlohmann::json::parse(*text, nullptr, false);
    return j.is_object() ? j : nlohmann::json::object();
  } catch (...) {
    return nlohmann::json::object();
  }
}

bool agreed(const std::filesystem::path& home) {
  auto j = agreement(home);
  // A missing or unreadable record counts as not agreed. The contains checks come first because []
  // on a non-const object would insert the missing key.
  return j.contains("agreed") && j.contains("at") && truthy(j["agreed"]) && truthy(j["at"]);
}

AgreeResult agree(const std::filesystem::path& home, std::string_view version) {
  AgreeResult r;
  nlohmann::json stored = {{"agreed", true}, {"at", utc_now_text()}, {"app_version", std::string(version)}};
  try {
    auto path = agreement_path(home);
    std::filesystem::create_directories(path.parent_path());
    atomic_write(path, stored.dump(2) + "\n");
    // Set only once the write has returned, so a failure leaves ok unset and the reason in error.
    r.ok = true;
    r.stored = std::move(stored);
  } catch (const std::system_error& e) {
    // This handler must precede the std::exception one, its base class. The code's message gives
    // the system's reason without the paths that a filesystem error's what() can include.
    r.error = std::string("Could not save the agreement: ") + e.code().message() + ".";
  } catch (const std::exception& e) {
    r.error = std::string("Could not save the agreement: ") + e.what() + ".";
  }
  return r;
}

}  // namespace ov::genre
