/*
 * Holds the scan's per-file facts in memory between one load from scan_cache.json and one rewrite
 * of it. The constructor decides whether the cache is enabled and loads it; a disabled cache
 * answers nothing and writes nothing. Loading tries a strict reader for the exact layout
 * serialise() writes, then falls back to a tolerant JSON pass. After that, lookups and stores
 * share entries_, index_ and the counters under one mutex. save() comes last, because it drops
 * entries that no lookup or store marked as seen and renumbers the rest.
 */
#include "core/scan/scan_cache.h"

#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/common/app.h"
#include "core/common/huge_pages.h"
#include "core/common/json_reader.h"
#include "core/common/json_text.h"
#include "core/common/numbers.h"
#include "core/common/text.h"

namespace fs = std::filesystem;

namespace ov {

namespace {

// Streams the file's "e" object into entries without building a document, so member
// order is kept and a 100,000-entry cache loads quickly. Any surprise: empty cache.
class Loader : public nlohmann::json_sax<nlohmann::json> {
 public:
  struct Raw {
    std::string path;
    std::vector<nlohmann::json> vals;
  };
  // One element per key in the order met, repeated keys included; load() resolves the repeats.
  std::vector<Raw> raw;
  int version = -1;
  bool has_e = false;

  bool null() override { return value(nullptr); }
  bool boolean(bool v) override { return value(v); }
  bool number_integer(number_integer_t v) override { return value(v); }
  bool number_unsigned(number_unsigned_t v) override { return value(v); }
  bool number_float(number_float_t v, const string_t&) override { return value(v); }
  bool string(string_t& v) override { return value(v); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    ++depth_;
    if (depth_ == 2 && top_key_ == "e") has_e = true;
    if (depth_ > 2 && in_e()) nested_ = true;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool key(string_t& k) override {
    // Depth 1 is the outer object, depth 2 the "e" object and depth 3 an entry's list. In
    // {"_v":2,"e":{"/a.mp3":[5,7]}}, "_v" and "e" arrive at depth 1, the path at depth 2, and 5
    // and 7 at depth 3.
    if (depth_ == 1) top_key_ = k;
    else if (depth_ == 2 && top_key_ == "e") {
      raw.push_back({k, {}});
      // Cleared for each new path, so an object standing where the list should be cannot add
      // values at depth 3.
      in_list_ = false;
    }
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth_;
    if (depth_ == 3 && in_e() && !raw.empty()) in_list_ = true;
    else if (in_e()) nested_ = true;
    return true;
  }
  bool end_array() override {
    if (depth_ == 3) in_list_ = false;
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
  bool nested_ = false;  // an entry holds a nested value: it never answers

 private:
  bool in_e() const { return top_key_ == "e" && has_e; }
  bool value(nlohmann::json v) {
    if (depth_ == 1 && top_key_ == "_v") {
      version = v.is_number_integer() ? v.get<int>() : -1;
    } else if (depth_ == 3 && in_list_ && !raw.empty()) {
      raw.back().vals.push_back(std::move(v));
    } else if (depth_ == 2 && top_key_ == "e" && !raw.empty()) {
      // Leaves exactly one value, which load() then drops by its ten-value length check.
      raw.back().vals.clear();  // not a list: never answers
      raw.back().vals.push_back(nullptr);
    }
    return true;
  }
  int depth_ = 0;
  std::string top_key_;
  bool in_list_ = false;
};

// Null gives an absent value and leaves ok alone; any other non-string clears ok. It never sets ok
// back to true, so load() can pass one flag through several calls and test it once at the end.
std::optional<std::string> opt_text(const nlohmann::json& v, bool& ok) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) ok = false;
  return ok ? std::optional<std::string>(v.get<std::string>()) : std::nullopt;
}

}  // namespace

ScanCache::ScanCache(fs::path home, fs::path scan_root) {
  home_ = home.empty() ? ov_home() : home;
  file_ = home_ / "scan_cache.json";
  const char* off = std::getenv("PWK_NO_SCAN_CACHE");
  // A variable that is set but empty does not disable the cache.
  if (off && *off) return;
  if (!scan_root.empty() && inside(home_, scan_root)) return;
  enabled_ = true;
  load();
}

namespace {

// Reads the cache as serialise() writes it, without building a value per field. Answers
// false on anything else, which the lenient reader then takes (it skips odd entries one by
// one, where this one gives up on the whole text).
template <class Add>
bool read_written_layout(std::string_view text, Add&& add) {
  // The lenient reader refuses text that is not UTF-8: so does this one, before reading.
  if (!valid_utf8(text)) return false;
  JsonReader r(text);
  if (!r.eat('{') || !r.word("\"_v\":2") || !r.eat(',') || !r.word("\"e\":") || !r.eat('{')) return false;
  // An empty cache is {"_v":2,"e":{}}: the first brace eaten here closes "e", the second the outer
  // object.
  if (r.eat('}')) return r.eat('}') && r.at_end();
  // A string that may be null, as the key and the genre are.
  auto opt_text = [&](std::optional<std::string>& out) {
    if (r.word("null")) {
      out.reset();
      return true;
    }
    return r.text(out.emplace());
  };
  do {
    std::string path;
    int64_t size = 0, mtime = 0, kbps = 0;
    double bpm = 0;
    CachedFacts f;
    // The size is read as signed, so a negative one has to be refused before the cast to unsigned
    // below.
    if (!r.text(path) || !r.eat(':') || !r.eat('[') || !r.integer(size) || size < 0 || !r.eat(',') ||
        !r.integer(mtime) || !r.eat(','))
      return false;
    if (r.word("null")) f.kbps.reset();
    else if (r.integer(kbps) && kbps >= std::numeric_limits<int>::min() && kbps <= std::numeric_limits<int>::max())
      f.kbps = static_cast<int>(kbps);
    else return false;
    if (!r.eat(',') || !r.text(f.quality) || !r.eat(',')) return false;
    if (r.word("null")) f.bpm.reset();
    else if (r.real(bpm)) f.bpm = bpm;
    else return false;
    if (!r.eat(',') || !opt_text(f.key) || !r.eat(',') || !r.text(f.artist) || !r.eat(',') || !r.text(f.album) ||
        !r.eat(',') || !opt_text(f.genre) || !r.eat(',') || !r.boolean(f.sbpm) || !r.eat(']'))
      return false;
    // Entries are handed over as they are read, so a failure further on leaves the earlier ones
    // already added; the caller must discard them when this returns false.
    add(std::move(path), static_cast<uint64_t>(size), mtime, std::move(f));
  } while (r.eat(','));
  return r.eat('}') && r.eat('}') && r.at_end();
}

}  // namespace

void ScanCache::load() {
  std::string text;
  try {
    text = read_bytes(file_);
  } catch (const std::exception&) {
    return;  // missing or unreadable: every file is read afresh
  }
  auto add = [this](std::string path, uint64_t size, int64_t mtime_ns, CachedFacts facts) {
    Entry e;
    e.path = std::move(path);
    e.size = size;
    e.mtime_ns = mtime_ns;
    e.facts = std::move(facts);
    // The index copies the path as its key, so this must run before e is moved from. The second
    // argument is the position a new entry is about to take.
    auto [it, fresh] = index_.try_emplace(e.path, entries_.size());
    if (fresh) entries_.push_back(std::move(e));
    else entries_[it->second] = std::move(e);  // a repeated key: the last one wins, first place kept
  };
  // Assumes about 160 bytes of text per entry, as serialise() does: a 16,000,000-byte file
  // reserves 100,001 places. A wrong guess costs only memory or a regrowth.
  entries_.reserve(text.size() / 160 + 1);
  index_.reserve(entries_.capacity());  // no rehashing of a growing index
  prefer_huge_pages_for(entries_);
  if (read_written_layout(text, add)) return;
  // Removes whatever the strict reader added before it gave up, so the tolerant pass starts from
  // nothing.
  entries_.clear();
  index_.clear();
  Loader l;
  bool ok = nlohmann::json::sax_parse(text, &l, nlohmann::json::input_format_t::json, false);
  // A missing or non-integer "_v" leaves version at -1 and fails here too.
  if (!ok || l.version != 2 || !l.has_e) return;
  entries_.reserve(l.raw.size());
  for (auto& r : l.raw) {
    if (r.vals.size() != 10) continue;  // wrong length: never answers
    const auto& v = r.vals;
    // The positions follow the order serialise() writes. Positions 5 and 8, key and genre, are
    // left out here because opt_text checks them below.
    bool good = v[0].is_number_integer() && v[1].is_number_integer() &&
                (v[2].is_null() || v[2].is_number_integer()) && v[3].is_string() &&
                (v[4].is_null() || v[4].is_number()) && v[6].is_string() && v[7].is_string() &&
                v[9].is_boolean();
    if (!good) continue;
    CachedFacts f;
    if (!v[2].is_null()) f.kbps = v[2].get<int>();
    f.quality = v[3].get<std::string>();
    if (!v[4].is_null()) f.bpm = v[4].get<double>();
    f.key = opt_text(v[5], good);
    f.artist = v[6].get<std::string>();
    f.album = v[7].get<std::string>();
    f.genre = opt_text(v[8], good);
    f.sbpm = v[9].get<bool>();
    if (!good) continue;
    add(std::move(r.path), v[0].get<uint64_t>(), v[1].get<int64_t>(), std::move(f));
  }
}

// The position stays right only until save() compacts entries_, so it must not be kept across a
// save.
std::optional<size_t> ScanCache::find(const std::string& path) const {
  if (!enabled_) return std::nullopt;
  std::lock_guard<std::mutex> l(mu_);
  auto it = index_.find(path);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

std::optional<CachedFacts> ScanCache::get(const std::string& path, uint64_t size, int64_t mtime_ns) {
  return get_at(find(path), size, mtime_ns);
}

std::optional<CachedFacts> ScanCache::get_at(std::optional<size_t> at, uint64_t size, int64_t mtime_ns) {
  if (!enabled_) return std::nullopt;
  std::lock_guard<std::mutex> l(mu_);
  if (at && *at < entries_.size()) {
    Entry& e = entries_[*at];
    // Marked before size and time are compared: a changed file still exists, so save() must not
    // prune its entry even if no new facts get stored.
    e.seen = true;
    if (!e.dead && e.size == size && e.mtime_ns == mtime_ns) {
      ++hits_;
      return e.facts;
    }
  }
  ++misses_;
  return std::nullopt;
}

void ScanCache::put(const std::string& path, uint64_t size, int64_t mtime_ns, const CachedFacts& f) {
  if (!enabled_) return;
  // A JSON text holds only valid UTF-8, so names that are not are read afresh every scan.
  if (!valid_utf8(path)) return;
  std::lock_guard<std::mutex> l(mu_);
  auto [it, fresh] = index_.try_emplace(path, entries_.size());
  // Only the path matters in this placeholder; the lines below fill in new and existing entries
  // alike, so a changed file keeps its place in the order.
  if (fresh) entries_.push_back(Entry{path, 0, 0, {}, false, false});
  Entry& e = entries_[it->second];
  e.size = size;
  e.mtime_ns = mtime_ns;
  e.facts = f;
  e.seen = true;
  // Brings back an entry that an earlier save() marked dead but could not write out.
  e.dead = false;
  changed_ = true;
}

long long ScanCache::hits() const {
  std::lock_guard<std::mutex> l(mu_);
  return hits_;
}
long long ScanCache::misses() const {
  std::lock_guard<std::mutex> l(mu_);
  return misses_;
}
size_t ScanCache::size() const {
  std::lock_guard<std::mutex> l(mu_);
  size_t n = 0;
  for (auto& e : entries_) n += !e.dead;
  return n;
}

// Takes no lock: save() calls it while holding mu_, and std::mutex cannot be locked twice by one
// thread. Field order and spacing must match read_written_layout, or every load falls to the
// slower reader. The version 2 is spelled out here, there and in load().
std::string ScanCache::serialise() const {
  std::string out;
  out.reserve(entries_.size() * 160);
  out += "{\"_v\":2,\"e\":{";
  bool first = true;
  auto opt_str = [&](const std::optional<std::string>& s) {
    if (s) append_json_string(out, *s);
    else out += "null";
  };
  for (const auto& e : entries_) {
    if (e.dead) continue;
    if (!first) out += ',';
    first = false;
    append_json_string(out, e.path);
    out += ":[";
    out += std::to_string(e.size);
    out += ',';
    out += std::to_string(e.mtime_ns);
    out += ',';
    out += e.facts.kbps ? std::to_string(*e.facts.kbps) : "null";
    out += ',';
    append_json_string(out, e.facts.quality);
    out += ',';
    out += e.facts.bpm ? number_text(*e.facts.bpm) : "null";
    out += ',';
    opt_str(e.facts.key);
    out += ',';
    append_json_string(out, e.facts.artist);
    out += ',';
    append_json_string(out, e.facts.album);
    out += ',';
    opt_str(e.facts.genre);
    out += ',';
    out += e.facts.sbpm ? "true" : "false";
    out += ']';
  }
  out += "}}";
  return out;
}

bool ScanCache::save(const std::string& root_in) {
  if (!enabled_) return false;
  std::lock_guard<std::mutex> l(mu_);
  if (!root_in.empty()) {
    std::string root = root_in;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    // The closing slash keeps siblings out: root "/music/" becomes prefix "/music/", which does
    // not match "/music2/a.mp3". For "/" nothing is added, as "//" would match no ordinary path.
    std::string prefix = root == "/" ? "/" : root + "/";
    for (auto& e : entries_) {
      if (!e.dead && !e.seen && e.path.compare(0, prefix.size(), prefix) == 0) {
        e.dead = true;
        changed_ = true;
      }
    }
  }
  if (!changed_) return true;
  size_t live = 0;
  for (auto& e : entries_) live += !e.dead;
  // Trims from the front, so the entries longest in the list go first: with 600,003 live ones, the
  // first three live entries are marked dead.
  for (size_t i = 0; live > MAX_ENTRIES && i < entries_.size(); ++i) {
    if (!entries_[i].dead) {
      entries_[i].dead = true;
      --live;
    }
  }
  try {
    std::error_code ec;
    fs::create_directories(home_, ec);
    // On an exception the entries stay in place with their dead marks and changed_ stays true, so
    // a later save() tries again.
    atomic_write(file_, serialise());
  } catch (const std::exception&) {
    return false;
  }
  // Compact: drop the dead entries and rebuild the index.
  std::vector<Entry> kept;
  kept.reserve(live);
  for (auto& e : entries_)
    if (!e.dead) kept.push_back(std::move(e));
  entries_ = std::move(kept);
  index_.clear();
  // Compaction shifts positions, so each path is mapped to its new one; stale numbers would make
  // lookups answer with another file's entry.
  for (size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].path, i);
  changed_ = false;
  return true;
}

}  // namespace ov
