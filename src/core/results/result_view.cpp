/*
 * Answers page requests over the rows of one result: a JSON request becomes a ViewState, which
 * picks a tab's row ids, filters them, sorts them and cuts out a page. Each stage is cached under
 * a text key that extends the key of the stage before: base, then counts, then view. Row ids are
 * positions in rows_ throughout. The request methods hold mu_ while the private helpers read or
 * fill the shared caches. Changing rows through edit or set_gone drops the caches and raises gen_,
 * while the crate list is swapped as a whole and its version is part of each filter cache key.
 */
#include "core/results/result_view.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <set>
#include <unordered_map>

#include <utf8proc.h>

#include "core/common/numbers.h"
#include "core/common/text.h"

namespace ov {

// `lo` is inclusive and `hi` exclusive, with 0 for an open side: 128 falls in "120", and exactly
// 130 falls in "130".
const std::vector<BpmBucket> BK = {
    {"all", 0, 0},   {"lt90", 0, 90},   {"90", 90, 100}, {"100", 100, 110},
    {"110", 110, 120}, {"120", 120, 130}, {"130", 130, 0},
};

namespace {

// Answers remembered per cache; past this many view states the cache starts over, so a
// long session of typed searches cannot grow it without bound.
constexpr size_t MAX_CACHED = 64;

// Holds one spelling per key, so a name must go through enh_table first: "Gb" is not found here,
// but its other spelling "F#" gives "2B".
const std::unordered_map<std::string, std::string>& cam_table() {
  static const std::unordered_map<std::string, std::string> t = {
      {"C", "8B"},   {"Am", "8A"},  {"G", "9B"},   {"Em", "9A"},  {"D", "10B"},  {"Bm", "10A"},
      {"A", "11B"},  {"F#m", "11A"}, {"E", "12B"}, {"C#m", "12A"}, {"B", "1B"},  {"G#m", "1A"},
      {"F#", "2B"},  {"D#m", "2A"}, {"Db", "3B"},  {"Bbm", "3A"}, {"Ab", "4B"},  {"Fm", "4A"},
      {"Eb", "5B"},  {"Cm", "5A"},  {"Bb", "6B"},  {"Gm", "6A"},  {"F", "7B"},   {"Dm", "7A"},
  };
  return t;
}

// Maps the spellings that cam_table lacks to the ones it has. Each value must be a key of
// cam_table, since cam looks up only once.
const std::unordered_map<std::string, std::string>& enh_table() {
  static const std::unordered_map<std::string, std::string> t = {
      {"Gb", "F#"},   {"C#", "Db"},   {"G#", "Ab"},   {"D#", "Eb"},  {"A#", "Bb"},
      {"Gbm", "F#m"}, {"Dbm", "C#m"}, {"Abm", "G#m"}, {"Ebm", "D#m"}, {"A#m", "Bbm"},
      {"Cb", "B"},    {"Fb", "E"},    {"E#", "F"},    {"B#", "C"},
  };
  return t;
}

// Full Unicode case folding, for text order that ignores case.
std::string casefold(std::string_view s) {
  // Plain ASCII folds the same way by simple lowering, so the common case skips the library call.
  if (all_ascii(s)) return lower_ascii(s);
  // utf8proc_map reports an error on invalid UTF-8, so such text is first made displayable.
  std::string in = valid_utf8(s) ? std::string(s) : display_utf8(s);
  utf8proc_uint8_t* out = nullptr;
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(in.data()),
                        static_cast<utf8proc_ssize_t>(in.size()), &out,
                        static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_CASEFOLD));
  // On an error there is no buffer to free; the text then sorts unfolded.
  if (n < 0) return in;
  std::string r(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  // utf8proc_map allocates its result with malloc, so it has to be released with free, after the
  // copy above.
  std::free(out);
  return r;
}

// A request value as a number: text is converted, anything unreadable is 0.
double to_num(const nlohmann::json& v) {
  // The filters read 0 as "not set", so falling back to 0 turns an unreadable limit into no limit.
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_string()) {
    std::string t = trim(v.get<std::string>());
    if (t.empty()) return 0;
    char* end = nullptr;
    double d = std::strtod(t.c_str(), &end);
    // The whole text must be a number: "128" gives 128, "128 bpm" gives 0. NaN is refused because
    // every comparison with it is false, which would make a limit that filters nothing yet counts
    // as set.
    if (end != t.c_str() + t.size() || std::isnan(d)) return 0;
    return d;
  }
  return 0;
}

// A value of another type becomes its JSON text, so a tab sent as 5 reads as "5" instead of
// failing on the type.
std::string to_text(const nlohmann::json& v, const std::string& dflt) {
  if (v.is_null()) return dflt;
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

// Returns a reference into `req`, or to one lasting null value, so `req` must outlive the result.
// A `req` that is not an object acts as if it had no fields.
const nlohmann::json& field(const nlohmann::json& req, const char* name) {
  static const nlohmann::json null;
  if (!req.is_object()) return null;
  auto it = req.find(name);
  return it == req.end() ? null : *it;
}

// A whole number from a request (offset, limit), or absent when it is not one.
std::optional<long long> to_whole(const nlohmann::json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    // Converting a double outside the range of long long is undefined, so it is clamped first. The
    // fraction is cut off: 2.7 gives 2.
    return static_cast<long long>(std::clamp(d, -1e15, 1e15));
  }
  if (v.is_string()) {
    std::string t = trim(v.get<std::string>());
    long long n = 0;
    const char* b = t.data();
    // from_chars does not accept a leading plus sign, so it is stepped over.
    if (!t.empty() && t[0] == '+') ++b;
    auto res = std::from_chars(b, t.data() + t.size(), n);
    // Text must be used up to its end: "+20" gives 20, while "20.5" and "20 rows" give no value.
    if (res.ec != std::errc() || res.ptr != t.data() + t.size() || b == t.data() + t.size())
      return std::nullopt;
    return n;
  }
  return std::nullopt;
}

// Null for any field but these four. folded and sort_ids use the pointer without a check, so the
// list of text keys in sort_ids must match this one.
const std::string* str_field(const ResultRow& r, std::string_view k) {
  if (k == "name") return &r.name;
  if (k == "dir") return &r.dir;
  if (k == "artist") return &r.artist;
  if (k == "album") return &r.album;
  return nullptr;
}

// The sort value of any other row field: numbers as they are, booleans 1/0, and
// missing, null, text, list and map values -1.
double row_value(const ResultRow& r, std::string_view k) {
  if (k == "bpm") return r.bpm ? *r.bpm : -1;
  if (k == "kbps") return r.kbps;
  if (k == "size") return static_cast<double>(r.size);
  if (k == "secs") return r.secs ? static_cast<double>(*r.secs) : -1;
  // A row with `cues` set but no count gives 0, so it sorts apart from a row with neither, which
  // gives -1.
  if (k == "ncue") return (!r.cues.is_null() || r.ncue != 0) ? r.ncue : -1;
  if (k == "below_min") return r.below_min;
  if (k == "prot") return r.prot;
  if (k == "extra") return r.extra;
  if (k == "best") return r.best;
  if (k == "fake320") return r.fake320;
  if (k == "sbpm") return r.sbpm;
  if (k == "gone") return r.gone ? 1 : -1;  // sent only when set
  return -1;
}

// The separator after each part keeps neighbours apart: "ab" then "c" must not give the same key
// as "a" then "bc".
void put_num(std::string& key, double v) {
  key += number_text(v);
  key += '\x1f';
}
void put_text(std::string& key, const std::string& v) {
  key += v;
  key += '\x1f';
}

template <class Map>
void make_room(Map& m) {
  // Clearing ends every reference handed out from this map, so a caller must be done with an
  // earlier entry before a lookup that may miss.
  if (m.size() >= MAX_CACHED) m.clear();
}

}  // namespace

// Accepts a finished code ("08a" gives "8A") or a note name ("A min" becomes "Am", then "8A").
// Text that is neither gives no value.
std::optional<std::string> cam(std::string_view key) {
  if (key.empty()) return std::nullopt;
  std::string t = trim(key);
  static const Regex code(R"(^0?(\d{1,2})\s*([ABab])$)");
  static const Regex note(R"(^([A-Ga-g])([#b♯♭]?)\s*(m|min|minor|maj|major)?$)");
  if (auto m = code.search(t)) {
    std::string digits = m->group(t, 1);
    int n = 0;
    auto res = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // A number outside 1 to 12, as in "13A", is not a code; it goes on to the note pattern, which
    // does not match it either.
    if (res.ec == std::errc() && res.ptr == digits.data() + digits.size() && n >= 1 && n <= 12)
      return std::to_string(n) + upper_ascii(m->group(t, 2));
  }
  auto m = note.search(t);
  if (!m) return std::nullopt;
  std::string name = upper_ascii(m->group(t, 1));
  std::string acc = m->group(t, 2);
  // The tables are spelled with ASCII signs, so the musical signs are replaced before the lookup.
  if (acc == "♯") acc = "#";
  else if (acc == "♭") acc = "b";
  name += acc;
  std::string q = m->group(t, 3);
  // A lone capital M must be told apart before lowering, which would turn it into the minor sign.
  // "maj" and "major" add nothing, as a bare note already means major.
  if (q != "M") {
    std::string lq = lower(q);
    if (lq == "m" || lq == "min" || lq == "minor") name += "m";
  }
  if (auto e = enh_table().find(name); e != enh_table().end()) name = e->second;
  auto c = cam_table().find(name);
  if (c == cam_table().end()) return std::nullopt;
  return c->second;
}

// A sort number that keeps equal numbers together, A before B: 8A gives 16, 8B gives 17, and 12B
// gives 25, the highest. An unreadable key (99) and a missing one (999) come after them in
// ascending order.
int cam_n(const std::optional<std::string>& key) {
  if (!key || key->empty()) return 999;
  auto c = cam(*key);
  if (!c) return 99;
  int n = std::atoi(c->c_str());
  return n * 2 + (c->back() == 'B' ? 1 : 0);
}

bool in_bk(const ResultRow& row, std::string_view bucket) {
  for (const auto& b : BK) {
    if (bucket != b.key) continue;
    if (bucket == "all") return true;
    // A row without a BPM passes "all", handled above, but no bucket with bounds.
    if (!row.bpm) return false;
    if (b.lo && *row.bpm < b.lo) return false;
    if (b.hi && *row.bpm >= b.hi) return false;
    return true;
  }
  return true;  // an unknown bucket lets every row through
}

ViewState ViewState::from(const nlohmann::json& req) {
  ViewState s;
  s.tab = to_text(field(req, "tab"), "dupes");
  // Lowered here because search_texts holds lowered text; the search itself compares bytes.
  s.q = lower(trim(to_text(field(req, "q"), "")));
  s.b1 = to_num(field(req, "b1"));
  s.b2 = to_num(field(req, "b2"));
  s.bk = to_text(field(req, "bk"), "all");
  s.trA = to_num(field(req, "trA"));
  s.trB = to_num(field(req, "trB"));
  s.trD = to_text(field(req, "trD"), "");
  s.gn = to_text(field(req, "gn"), "");
  s.sk = to_text(field(req, "sk"), "");
  const auto& sd = field(req, "sd");
  // Any negative number means descending; a missing, zero or unreadable value means ascending.
  s.desc = !sd.is_null() && to_num(sd) < 0;
  return s;
}

// Must hold every field that base reads. A filter added there but not here would get the cached
// rows of another request.
std::string ViewState::base_key() const {
  std::string k;
  put_text(k, tab);
  put_text(k, q);
  put_num(k, trA);
  put_num(k, trB);
  put_text(k, trD);
  return k;
}

// Adds the filters that view applies, but not the sort, so all sort orders of one selection share
// a counts entry.
std::string ViewState::counts_key() const {
  std::string k = base_key();
  put_text(k, gn);
  put_text(k, bk);
  put_num(k, b1);
  put_num(k, b2);
  return k;
}

std::string ViewState::view_key() const {
  std::string k = counts_key();
  put_text(k, sk);
  k += desc ? '-' : '+';
  return k;
}

// `data` must not be null. An empty crate list is set at once, so a request made before set_crates
// has a list to read.
ResultView::ResultView(std::shared_ptr<ResultData> data)
    : data_(std::move(data)), rows_(data_->files), crates_(std::make_shared<const Crates>()) {}

// REQUIRES: mu_ held. The search and folded texts are otherwise rebuilt only when the number of
// rows differs, so without this a renamed row would keep its old text.
void ResultView::invalidate() {
  search_.clear();
  folded_.clear();
  base_cache_.clear();
  view_cache_.clear();
  counts_cache_.clear();
  nav_cache_.reset();
  stats_cache_.reset();
  groups_.reset();
  // Replies carry this number, so a caller can tell that rows it fetched earlier predate a change.
  gen_.fetch_add(1);
}

void ResultView::touch() {
  std::lock_guard lk(mu_);
  invalidate();
}

// Ids outside the rows are ignored. Gone rows keep their place in rows_, so the ids of the others
// stay valid.
void ResultView::set_gone(const std::vector<long long>& ids, bool gone) {
  std::lock_guard lk(mu_);
  for (long long id : ids)
    if (id >= 0 && static_cast<size_t>(id) < rows_.size()) rows_[static_cast<size_t>(id)].gone = gone;
  invalidate();
}

// `fn` runs with mu_ held. The tabs refer to rows by position, so it must not remove or reorder
// them.
void ResultView::edit(const std::function<void(std::vector<ResultRow>&)>& fn) {
  std::lock_guard lk(mu_);
  fn(rows_);
  invalidate();
}

// Unlike edit, this keeps the caches and gen_. A change to a field used for filtering, sorting or
// counting would not show until something else drops them.
void ResultView::update(const std::function<void(std::vector<ResultRow>&)>& fn) {
  std::lock_guard lk(mu_);
  fn(rows_);
}

// The rows are guarded only while `fn` runs, so it must not keep references to them.
void ResultView::read(const std::function<void(const std::vector<ResultRow>&)>& fn) {
  std::lock_guard lk(mu_);
  fn(rows_);
}

// Publishes a new list without taking mu_; a request already running goes on with the list it
// loaded. Anything but an array becomes an empty list.
void ResultView::set_crates(nlohmann::json list, std::string key) {
  auto c = std::make_shared<Crates>();
  c->list = list.is_array() ? std::move(list) : nlohmann::json::array();
  c->key = std::move(key);
  c->version = crates_version_.fetch_add(1) + 1;
  crates_.store(std::move(c));
}

std::string ResultView::crates_key() const { return crates()->key; }

// With the version in front, results computed from an older crate list no longer match. They stay
// in the maps, unused, until the next clearing.
std::string ResultView::keyed(const std::string& k, const Crates& c) const {
  return std::to_string(c.version) + '\x1e' + k;
}

// "crate:2" means the third entry of the crate list. A bad or too large index falls through to the
// ordinary tabs, whereas a valid entry without an `ids` array gives no rows.
std::vector<uint32_t> ResultView::tab_ids(const std::string& tab, const Crates& c) const {
  std::vector<uint32_t> out;
  if (tab.rfind("crate:", 0) == 0) {
    std::string_view n = std::string_view(tab).substr(6);
    long long i = -1;
    auto res = std::from_chars(n.data(), n.data() + n.size(), i);
    if (res.ec == std::errc() && res.ptr == n.data() + n.size() && i >= 0 &&
        static_cast<size_t>(i) < c.list.size()) {
      const auto& ids = field(c.list[static_cast<size_t>(i)], "ids");
      if (ids.is_array()) {
        for (const auto& v : ids) {
          if (!v.is_number_integer()) continue;
          long long id = v.get<long long>();
          // base indexes rows_ with these ids unchecked, so ids out of range are dropped here.
          if (id >= 0 && static_cast<size_t>(id) < rows_.size()) out.push_back(static_cast<uint32_t>(id));
        }
      }
      return out;
    }
  }
  const auto& tabs = data_->tabs;
  for (const auto& t : tabs)
    if (t.id == tab) return t.ids;
  // An unknown tab shows the first one.
  if (!tabs.empty()) return tabs.front().ids;
  return out;
}

// Built for all rows at the first search, so that entry i belongs to row i. Name and folder are
// joined by a space, and a query may match across the join.
const std::vector<std::string>& ResultView::search_texts() {
  if (search_.size() != rows_.size()) {
    search_.clear();
    search_.reserve(rows_.size());
    for (const auto& r : rows_) search_.push_back(lower(r.name + " " + r.dir));
  }
  return search_;
}

const std::vector<std::string>& ResultView::folded(const std::string& f) {
  auto& v = folded_[f];
  if (v.size() != rows_.size()) {
    v.clear();
    v.reserve(rows_.size());
    for (const auto& r : rows_) v.push_back(casefold(*str_field(r, f)));
  }
  return v;
}

// REQUIRES: mu_ held. Applies the tab, the search and the transition filters. The reference points
// into base_cache_ and holds until a later miss clears that map or the caches are dropped.
const std::vector<uint32_t>& ResultView::base(const ViewState& s, const Crates& c) {
  std::string key = keyed(s.base_key(), c);
  if (auto it = base_cache_.find(key); it != base_cache_.end()) return it->second;
  std::vector<uint32_t> out;
  const bool tr_tab = s.tab == "transitions";
  const std::vector<std::string>* texts = s.q.empty() ? nullptr : &search_texts();
  for (uint32_t id : tab_ids(s.tab, c)) {
    const auto& r = rows_[id];
    if (r.gone) continue;
    if (texts && (*texts)[id].find(s.q) == std::string::npos) continue;
    // Rows without `tr` pass these filters, even in the transitions tab.
    if (tr_tab && r.tr) {
      if (s.trA && s.trA != r.tr->first) continue;
      if (s.trB && s.trB != r.tr->second) continue;
      // Equal values count as "down": 120 to 128 is "up", 120 to 120 is "down".
      if (!s.trD.empty() && s.trD != (r.tr->second > r.tr->first ? "up" : "down")) continue;
    }
    out.push_back(id);
  }
  make_room(base_cache_);
  return base_cache_.emplace(std::move(key), std::move(out)).first->second;
}

void ResultView::sort_ids(std::vector<uint32_t>& ids, const ViewState& s) {
  const std::string& k = s.sk;
  const bool desc = s.desc;
  if (k == "name" || k == "dir" || k == "artist" || k == "album") {
    const auto& f = folded(k);
    auto less = [&](uint32_t a, uint32_t b) {
      // Texts that differ only in case are then ordered by their bytes, so "ABBA" comes before
      // "abba" whatever the base order.
      int c = f[a].compare(f[b]);
      if (c != 0) return c < 0;
      return *str_field(rows_[a], k) < *str_field(rows_[b], k);
    };
    // Swapping the arguments, rather than reversing the result, leaves equal rows in base order in
    // both directions.
    if (desc) std::stable_sort(ids.begin(), ids.end(), [&](uint32_t a, uint32_t b) { return less(b, a); });
    else std::stable_sort(ids.begin(), ids.end(), less);
    return;
  }
  // Keys are computed once, never inside the comparison.
  std::vector<std::pair<double, uint32_t>> keyed_ids;
  keyed_ids.reserve(ids.size());
  bool any = false;
  for (uint32_t id : ids) {
    const auto& r = rows_[id];
    double v;
    if (k == "trs") v = r.tr ? r.tr->first : -1;
    else if (k == "key") v = cam_n(r.key);
    else if (k == "idx") v = id + 1.0;
    else v = row_value(r, k);
    // -1 stands for "no value". Rows without one come first in ascending order and last in
    // descending order.
    any = any || v != -1;
    keyed_ids.emplace_back(v, id);
  }
  if (!any) return;  // a key no row has leaves the base order
  if (desc)
    std::stable_sort(keyed_ids.begin(), keyed_ids.end(), [](const auto& a, const auto& b) { return b.first < a.first; });
  else
    std::stable_sort(keyed_ids.begin(), keyed_ids.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = keyed_ids[i].second;
}

const std::vector<uint32_t>& ResultView::view(const ViewState& s, const Crates& c) {
  std::string key = keyed(s.view_key(), c);
  if (auto it = view_cache_.find(key); it != view_cache_.end()) return it->second;
  std::vector<uint32_t> out;
  // Either limit alone turns the range on, and rows without a BPM then drop out. Both ends are
  // inclusive, unlike in the buckets: 120 to 130 keeps a row at 130.
  const bool bpm_range = s.b1 || s.b2;
  for (uint32_t id : base(s, c)) {
    const auto& r = rows_[id];
    if (!s.gn.empty() && r.gn != s.gn) continue;
    if (!in_bk(r, s.bk)) continue;
    if (bpm_range) {
      if (!r.bpm) continue;
      if (s.b1 && *r.bpm < s.b1) continue;
      if (s.b2 && *r.bpm > s.b2) continue;
    }
    out.push_back(id);
  }
  // Without a sort key the rows stay in the order of the tab.
  if (!s.sk.empty()) sort_ids(out, s);
  make_room(view_cache_);
  return view_cache_.emplace(std::move(key), std::move(out)).first->second;
}

// Counts the rows of each tab that are not gone, whatever the request filters, so a single cached
// value serves all requests.
nlohmann::json ResultView::nav() {
  if (!nav_cache_) {
    nlohmann::json j = nlohmann::json::object();
    for (const auto& t : data_->tabs) {
      long long n = 0;
      for (uint32_t id : t.ids) n += !rows_[id].gone;
      j[t.id] = n;
    }
    nav_cache_ = std::move(j);
  }
  return *nav_cache_;
}

nlohmann::json ResultView::stats() {
  if (!stats_cache_) {
    long long alive = 0, extras = 0;
    uint64_t alive_bytes = 0, free = 0;
    for (const auto& r : rows_) {
      if (r.gone) continue;
      ++alive;
      alive_bytes += r.size;
      if (r.extra) {
        ++extras;
        free += r.size;
      }
    }
    // No value when the result lacks the tab, as opposed to 0 for a tab with no rows left. `fake`
    // passes this difference on as null; the other counts turn it into 0.
    auto live = [&](std::string_view id) -> std::optional<long long> {
      for (const auto& t : data_->tabs) {
        if (t.id != id) continue;
        long long n = 0;
        for (uint32_t i : t.ids) n += !rows_[i].gone;
        return n;
      }
      return std::nullopt;
    };
    auto fake = live("fake320");
    stats_cache_ = nlohmann::json{
        {"alive", alive},
        {"alive_bytes", alive_bytes},
        {"free", free},
        {"extras_n", extras},
        {"dupes", live("dupes").value_or(0)},
        {"fake", fake ? nlohmann::json(*fake) : nlohmann::json()},
        {"lowkbps", live("lowkbps").value_or(0)},
        {"free_pct", pct_label(static_cast<double>(free), static_cast<double>(alive_bytes))},
    };
  }
  return *stats_cache_;
}

const nlohmann::json& ResultView::counts(const ViewState& s, const Crates& c) {
  std::string key = keyed(s.counts_key(), c);
  if (auto it = counts_cache_.find(key); it != counts_cache_.end()) return it->second;
  // This reference has to last through the view call below. That call looks up the same base key,
  // finds it, and so does not clear base_cache_.
  const auto& b = base(s, c);
  nlohmann::json bkn = nlohmann::json::object();
  // Counted over the base rows, before the genre, bucket and range filters, so choosing one bucket
  // does not empty the others.
  for (const auto& bucket : BK) {
    long long n = 0;
    for (uint32_t id : b) n += in_bk(rows_[id], bucket.key);  // "all" also counts rows without a BPM
    bkn[bucket.key] = n;
  }
  bool hasbpm = std::any_of(b.begin(), b.end(), [&](uint32_t id) { return rows_[id].bpm.has_value(); });
  // Flags do not depend on order: filter as the view does without sorting it.
  ViewState unsorted = s;
  unsorted.sk.clear();
  unsorted.desc = false;
  const auto& v = view(unsorted, c);
  bool fb = false, fk = false, fa = false;
  for (uint32_t id : v) {
    const auto& r = rows_[id];
    fb = fb || r.bpm.has_value();
    fk = fk || (r.key && !r.key->empty());
    fa = fa || !r.album.empty();
  }
  nlohmann::json tr;
  if (s.tab == "transitions") {
    std::set<double> a, bb;
    // Starts from the whole tab rather than the filtered rows, so picking one value does not
    // remove the other choices. The sets make the values distinct and ascending.
    for (uint32_t id : tab_ids("transitions", c)) {
      const auto& r = rows_[id];
      if (r.gone || !r.tr) continue;
      a.insert(r.tr->first);
      bb.insert(r.tr->second);
    }
    nlohmann::json ja = nlohmann::json::array(), jb = nlohmann::json::array();
    for (double x : a) ja.push_back(number_json(x));
    for (double x : bb) jb.push_back(number_json(x));
    tr = {{"a", std::move(ja)}, {"b", std::move(jb)}};
  }
  nlohmann::json crates = nlohmann::json::array();
  // Keeps the order of the list, so an entry's position is the number to use in "crate:N".
  for (const auto& e : c.list) {
    const auto& d = field(e, "dupes");
    crates.push_back({{"n", field(e, "n")}, {"dupes", d.is_null() ? nlohmann::json(0) : d}});
  }
  nlohmann::json j = {{"bkn", std::move(bkn)},
                      {"hasbpm", hasbpm},
                      {"flags", {{"bpm", fb}, {"key", fk}, {"album", fa}}},
                      {"tr", std::move(tr)},
                      {"crates", std::move(crates)}};
  make_room(counts_cache_);
  return counts_cache_.emplace(std::move(key), std::move(j)).first->second;
}

// The page's figures and the ids of its rows. REQUIRES: mu_ held.
nlohmann::json ResultView::page_head(const nlohmann::json& req, std::vector<uint32_t>& ids) {
  // One snapshot serves the whole request, so a set_crates in between cannot mix two lists in one
  // reply.
  auto c = crates();
  ViewState s = ViewState::from(req);
  const auto& v = view(s, *c);

  long long offset = 0, limit = PAGE;
  const auto& jo = field(req, "offset");
  const auto& jl = field(req, "limit");
  if (!jo.is_null()) offset = to_whole(jo).value_or(0);
  if (!jl.is_null()) limit = to_whole(jl).value_or(PAGE);
  offset = std::max(0LL, offset);
  // A limit of 0 still gives one row, and a larger one than PAGE is cut to PAGE.
  limit = std::clamp(limit, 1LL, static_cast<long long>(PAGE));

  const long long total = static_cast<long long>(v.size());
  // The ids are copied before counts runs, because its own view call may clear view_cache_ and end
  // `v`. Testing `i < total` first also means the sum is never computed for an offset past the
  // end, where it could overflow.
  for (long long i = offset; i < total && i < offset + limit; ++i) ids.push_back(v[static_cast<size_t>(i)]);
  nlohmann::json out = {{"total", total}, {"offset", offset}, {"gen", gen_.load()}};
  const auto& meta = field(req, "meta");
  // Only a literal false leaves the figures out; a missing `meta`, or 0, still sends them.
  if (!(meta.is_boolean() && !meta.get<bool>())) {
    out["nav"] = nav();
    out["stats"] = stats();
    for (const auto& [k, val] : counts(s, *c).items()) out[k] = val;
  }
  return out;
}

nlohmann::json ResultView::page(const nlohmann::json& req) {
  std::lock_guard lk(mu_);
  std::vector<uint32_t> ids;
  nlohmann::json out = page_head(req, ids);
  nlohmann::json rows = nlohmann::json::array();
  for (uint32_t id : ids) {
    nlohmann::json r = to_json(rows_[id], false);
    // `i` is the row's id, not its place on the page, and stays the same under any filter or sort.
    r["i"] = id;
    r["idx"] = id + 1;
    rows.push_back(std::move(r));
  }
  out["rows"] = std::move(rows);
  return out;
}

std::string ResultView::page_text(const nlohmann::json& req) {
  std::lock_guard lk(mu_);
  std::vector<uint32_t> ids;
  nlohmann::json head = page_head(req, ids);
  // Rows go straight to text: building a JSON tree of 500 rows per scroll cost more than
  // everything else in the reply.
  std::string out = head.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The head always has fields, so what remains can be continued with a comma.
  out.pop_back();  // the closing brace
  out += ",\"rows\":[";
  for (size_t k = 0; k < ids.size(); ++k) {
    if (k) out += ',';
    append_json(out, rows_[ids[k]], false);
    // Relies on append_json ending a row with its closing brace, which is taken off to add the two
    // ids and then put back.
    out.pop_back();
    out += ",\"i\":" + std::to_string(ids[k]) + ",\"idx\":" + std::to_string(ids[k] + 1) + "}";
  }
  out += "]}";
  return out;
}

// Covers the whole view rather than one page. `ids` and `sizes` run in parallel, while `prot`
// lists just the ids that have that mark.
nlohmann::json ResultView::view_ids(const nlohmann::json& req) {
  std::lock_guard lk(mu_);
  auto c = crates();
  ViewState s = ViewState::from(req);
  const auto& v = view(s, *c);
  const auto& ex = field(req, "extras");
  const bool extras_only = ex.is_boolean() && ex.get<bool>();
  nlohmann::json ids = nlohmann::json::array(), sizes = nlohmann::json::array(),
                 prot = nlohmann::json::array();
  uint64_t bytes = 0;
  for (uint32_t id : v) {
    const auto& r = rows_[id];
    if (extras_only && !r.extra) continue;
    ids.push_back(id);
    sizes.push_back(r.size);
    bytes += r.size;
    if (r.prot) prot.push_back(id);
  }
  return {{"ids", std::move(ids)}, {"sizes", std::move(sizes)}, {"bytes", bytes}, {"prot", std::move(prot)}};
}

nlohmann::json ResultView::selinfo(const std::vector<long long>& ids) {
  std::lock_guard lk(mu_);
  std::vector<char> picked(rows_.size(), 0);
  long long count = 0;
  uint64_t bytes = 0;
  for (long long id : ids) {
    // Repeated ids count once, so neither the count nor the bytes can be inflated by a doubled
    // selection.
    if (id < 0 || static_cast<size_t>(id) >= rows_.size() || picked[static_cast<size_t>(id)]) continue;
    picked[static_cast<size_t>(id)] = 1;
    ++count;
    bytes += rows_[static_cast<size_t>(id)].size;
  }
  if (!groups_) {
    // The keys point into the rows' own `grp` texts, which holds because mu_ is held and the map
    // ends with this block.
    std::unordered_map<std::string_view, size_t> at;
    std::vector<std::vector<uint32_t>> groups;
    for (size_t i = 0; i < rows_.size(); ++i) {
      const auto& r = rows_[i];
      // Gone rows are left out, so when one of three copies is gone, picking the other two counts
      // as picking the last copies.
      if (r.gone || r.grp.empty()) continue;
      auto [it, fresh] = at.emplace(r.grp, groups.size());
      if (fresh) groups.emplace_back();
      groups[it->second].push_back(static_cast<uint32_t>(i));
    }
    groups_ = std::move(groups);
  }
  long long last = 0;
  // Adds one for each group whose remaining rows are all picked. No group is empty, since each is
  // created together with its first row, so none counts by default.
  for (const auto& g : *groups_)
    last += std::all_of(g.begin(), g.end(), [&](uint32_t id) { return picked[id] != 0; });
  return {{"count", count}, {"bytes", bytes}, {"last_copies", last}};
}

}  // namespace ov
