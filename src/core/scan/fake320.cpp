/*
 * Judges whether an MP3 with a bitrate near 320 kbps really holds the high frequencies that go
 * with it, by having ffmpeg measure the mean level of six bands from 15 to 21 kHz in short
 * windows. judge320 measures two windows and adds a third only when those don't settle it.
 * mark_fake320 runs this on worker threads and keeps the verdicts in a JSON file keyed by path,
 * size and modification time, so that an unchanged file needn't be measured again. The calling
 * thread alone writes the records' marks and the verdict file; workers take jobs and hand back
 * results under one mutex.
 */
#include "core/scan/fake320.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/common/app.h"
#include "core/common/json_text.h"
#include "core/common/text.h"
#include "core/scan/progress.h"
#include "platform/ffmpeg.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace ov {

namespace {

// Lower and upper edges in Hz of bands A to F. The count of six is also written out in the filter
// graph, the loops and the line count in measure_windows, so another band means changing those
// too.
constexpr int F_BANDS[6][2] = {{15000, 16000}, {16000, 17000}, {17000, 18000},
                               {18000, 19000}, {19000, 20000}, {20000, 21000}};
constexpr double F_MIN_A = -76.0;      // quieter band A: no verdict
constexpr double F_FLOOR = -88.0;      // at or below: the band is empty
constexpr int F_FAKE_BY = 19;          // first empty band starting at 16..19 kHz: fake
constexpr double F_SLIDE_TOTAL = 12.0; // drop from A to E for the slide rule
constexpr double F_SLIDE_STEP = 9.0;   // each of two consecutive steps of the slide rule
// Applied only by save(), so the entries in memory can pass it during a run.
constexpr size_t MAX_VERDICTS = 400000;

// Builds one filter graph for the whole run: every input is mixed to mono and split into six
// bands, and each band ends in its own volumedetect. The label [w1x2] is band 2 of window 1 before
// filtering, and [o1_2] is its output, which window_command maps by that same name.
std::string graph(size_t windows) {
  std::string g;
  for (size_t w = 0; w < windows; ++w) {
    std::string W = std::to_string(w);
    if (!g.empty()) g += ";";
    g += "[" + W + ":a]pan=mono|c0=0.5*c0+0.5*c1,aformat=sample_fmts=fltp,asplit=6";
    for (int b = 0; b < 6; ++b) g += "[w" + W + "x" + std::to_string(b) + "]";
    for (int b = 0; b < 6; ++b) {
      std::string lo = std::to_string(F_BANDS[b][0]), hi = std::to_string(F_BANDS[b][1]);
      g += ";[w" + W + "x" + std::to_string(b) + "]";
      // One two-pole filter falls by only 12 dB per octave, and these bands are a small part of an
      // octave wide. Three in a row make the edges steeper, so that less of the louder lower bands
      // leaks in.
      for (int k = 0; k < 3; ++k) g += "highpass=f=" + lo + ":poles=2,";
      for (int k = 0; k < 3; ++k) g += "lowpass=f=" + hi + ":poles=2,";
      g += "volumedetect[o" + W + "_" + std::to_string(b) + "]";
    }
  }
  return g;
}

bool stat_key(const std::string& path, std::string& key) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  // Nanoseconds let the key change even when a file is rewritten at the same size within one
  // second.
  int64_t ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  key = VerdictFile::key_for(path, static_cast<uint64_t>(st.st_size), ns);
  return true;
}

// A variable that is set but empty leaves the verdict file in use.
bool verdict_cache_off() {
  const char* v = std::getenv("PWK_NO_F320_CACHE");
  return v && *v;
}

}  // namespace

// Takes the mean levels of bands A to F in dB. No verdict means that there are too few levels, or
// that band A is already so quiet that silence above it proves nothing.
std::optional<std::string> window_verdict(const std::vector<double>& lv) {
  if (lv.size() < 6) return std::nullopt;
  if (lv[0] < F_MIN_A) return std::nullopt;
  // Lower edge in kHz of the first empty band, or 0 when none is empty. Levels of -50, -55, -60
  // and -90 make the fourth band the first empty one, so `cut` is 18 and the window counts as
  // fake.
  int cut = 0;
  for (int b = 0; b < 6; ++b)
    if (lv[static_cast<size_t>(b)] <= F_FLOOR) {
      cut = F_BANDS[b][0] / 1000;
      break;
    }
  if (cut >= 16 && cut <= F_FAKE_BY) return "fake";
  // Catches a steep fall that doesn't reach the floor: -50, -52, -62, -72, -73 drops 23 dB from A
  // to E, with two steps of 10 dB in a row.
  if (lv[0] - lv[4] >= F_SLIDE_TOTAL) {
    // The bound keeps k + 2 inside the six bands; the last round compares D, E and F.
    for (size_t k = 0; k + 2 < 6; ++k)
      if (lv[k] - lv[k + 1] >= F_SLIDE_STEP && lv[k + 1] - lv[k + 2] >= F_SLIDE_STEP) return "fake";
  }
  if (!cut) return "real";
  return "unsure";  // only band F is empty
}

// Needs two windows that agree and no window that says the opposite: fake, unsure, fake gives
// "fake", while fake, real, fake gives "unsure". Windows without a verdict aren't counted.
std::string verdict320(const std::vector<std::vector<double>>& windows) {
  if (windows.empty()) return "unsure";
  std::vector<std::optional<std::string>> vs;
  for (auto& w : windows) vs.push_back(window_verdict(w));
  // Two absent verdicts compare equal as well, so vs[0] has to be tested before it is read.
  if (vs.size() >= 2 && vs[0] && vs[0] == vs[1] && (*vs[0] == "fake" || *vs[0] == "real")) return *vs[0];
  int have = 0, fake = 0, real = 0;
  for (auto& v : vs) {
    if (!v) continue;
    ++have;
    fake += *v == "fake";
    real += *v == "real";
  }
  if (have >= 2) {
    if (fake >= 2 && real == 0) return "fake";
    if (real >= 2 && fake == 0) return "real";
  }
  return "unsure";
}

// Estimates the length as if the file were 320 kbps throughout and spreads the windows over it:
// 4,000,000 bytes give 100 seconds and starts at 20, 45 and 70. At 40 seconds or less the three
// windows all start at 0.
std::array<long long, 3> window_starts(uint64_t size) {
  double est = static_cast<double>(size) * 8 / 320000;
  if (est > 40) {
    return {static_cast<long long>(est * 0.2), static_cast<long long>(est * 0.45),
            static_cast<long long>(est * 0.7)};
  }
  return {0, 0, 0};
}

std::vector<std::string> window_command(const std::string& path, const std::string& ffmpeg,
                                        const std::vector<long long>& starts) {
  // volumedetect reports its levels as info messages, so a quieter log level would leave
  // measure_windows nothing to read.
  std::vector<std::string> a = {ffmpeg, "-hide_banner", "-nostats", "-threads", "1", "-v", "info"};
  for (long long s : starts) {
    // "file:" keeps a name with a colon or a leading dash from reading as a protocol or option.
    a.insert(a.end(), {"-ss", std::to_string(s), "-t", std::to_string(F_WIN_S), "-i", "file:" + path});
  }
  // Inputs are numbered in the order of `starts`, which is how the graph refers to them. The
  // outputs mapped below go to the null muxer, so no file is written.
  a.insert(a.end(), {"-filter_complex", graph(starts.size())});
  for (size_t w = 0; w < starts.size(); ++w)
    for (int b = 0; b < 6; ++b)
      a.insert(a.end(), {"-map", "[o" + std::to_string(w) + "_" + std::to_string(b) + "]", "-f", "null", "-"});
  return a;
}

// Returns six levels per start, in the order of `starts`. The exit code isn't looked at: what
// counts is that ffmpeg ran in time and printed a level for every band.
std::optional<std::vector<std::vector<double>>> measure_windows(const std::string& path, const std::string& ffmpeg,
                                                                const std::vector<long long>& starts,
                                                                const std::atomic<bool>* abort) {
  std::vector<std::string> a = window_command(path, ffmpeg, starts);
  RunOptions ro;
  ro.timeout_s = 60;
  ro.lowest_priority = true;
  ro.abort = abort;
  auto r = run_process(a, ro);
  if (!r.started || r.timed_out) return std::nullopt;
  static const Regex re(R"(Parsed_volumedetect_(\d+).*?mean_volume:\s*(-?[\d.]+|-inf))", false);
  std::vector<std::pair<long long, double>> found;
  size_t i = 0;
  const std::string& err = r.err;
  while (i < err.size()) {
    size_t j = err.find('\n', i);
    if (j == std::string::npos) j = err.size();
    std::string_view line(err.data() + i, j - i);
    for (auto& m : re.find_all(line)) {
      std::string num = m.group(line, 2);
      // Digital silence is printed as -inf; -120 lies below F_FLOOR, so such a band counts as
      // empty and the arithmetic stays finite.
      double v = num == "-inf" ? -120.0 : std::strtod(num.c_str(), nullptr);
      if (std::isinf(v)) v = -120.0;
      found.emplace_back(std::atoll(m.group(line, 1).c_str()), v);
    }
    i = j + 1;
  }
  // With a line missing, the levels could no longer be matched to their bands.
  if (found.size() < starts.size() * 6) return std::nullopt;
  // The filters needn't report in graph order. Their instance numbers rise window by window and
  // band by band, so sorting on them brings that order back, and k / 6 below is then the window:
  // entries 6 to 11 belong to the second.
  std::stable_sort(found.begin(), found.end(), [](auto& x, auto& y) { return x.first < y.first; });
  std::vector<std::vector<double>> out(starts.size());
  for (size_t k = 0; k < starts.size() * 6; ++k) out[k / 6].push_back(found[k].second);
  return out;
}

// Measures the three windows in one run, where judge320 leaves out the third if it can.
std::optional<std::vector<std::vector<double>>> band_levels(const std::string& path, const std::string& ffmpeg,
                                                            uint64_t size) {
  auto s = window_starts(size);
  return measure_windows(path, ffmpeg, {s[0], s[1], s[2]});
}

// The verdict stays absent when the first measurement fails, which mark_fake320 counts as a
// failure. If only the third window fails, the answer remains "unsure".
Judgement judge320(const std::string& path, const std::string& ffmpeg, uint64_t size,
                   const std::atomic<bool>* abort) {
  Judgement j;
  auto s = window_starts(size);
  auto first = measure_windows(path, ffmpeg, {s[0], s[1]}, abort);
  if (!first) return j;
  j.levels = *first;
  std::string v = verdict320(j.levels);
  if (v == "unsure") {
    auto third = measure_windows(path, ffmpeg, {s[2]}, abort);
    if (third) {
      j.levels.push_back((*third)[0]);
      v = verdict320(j.levels);
    }
  }
  j.verdict = v;
  return j;
}

// ---- verdict file ----

VerdictFile::VerdictFile(fs::path file) : file_(std::move(file)) {}

// A path can't contain a NUL byte, so with NUL as separator two different files can't run together
// into the same key.
std::string VerdictFile::key_for(const std::string& path, uint64_t size, int64_t mtime_ns) {
  std::string k = path;
  k += '\0';
  k += std::to_string(size);
  k += '\0';
  k += std::to_string(mtime_ns);
  return k;
}

namespace {
// Streams the members of the one object, keeping their order.
struct VerdictLoader : nlohmann::json_sax<nlohmann::json> {
  // A parsed json object would sort its keys, but save() drops entries from the front as the
  // oldest, so the order in the file has to survive loading.
  std::vector<std::pair<std::string, std::string>> items;
  std::optional<long long> version;
  int depth = 0;
  std::string key_;
  bool value_ok(const nlohmann::json& v) {
    // Only values directly inside the outer object are entries; anything nested deeper is passed
    // over.
    if (depth != 1) return true;
    if (key_ == "_v") {
      if (v.is_number_integer()) version = v.get<long long>();
    } else if (v.is_string()) {
      items.emplace_back(key_, v.get<std::string>());
    }
    return true;
  }
  bool null() override { return value_ok(nullptr); }
  bool boolean(bool v) override { return value_ok(v); }
  bool number_integer(number_integer_t v) override { return value_ok(v); }
  bool number_unsigned(number_unsigned_t v) override { return value_ok(v); }
  bool number_float(number_float_t v, const string_t&) override { return value_ok(v); }
  bool string(string_t& v) override { return value_ok(v); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return ++depth, true; }
  bool end_object() override { return --depth, true; }
  bool start_array(std::size_t) override { return ++depth, true; }
  bool end_array() override { return --depth, true; }
  bool key(string_t& k) override {
    if (depth == 1) key_ = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};
}  // namespace

// A missing file, malformed JSON or another version leaves the object empty, and the files are
// then measured afresh.
void VerdictFile::load() {
  entries_.clear();
  dead_.clear();
  index_.clear();
  live_ = 0;
  std::ifstream in(file_, std::ios::binary);
  if (!in) return;
  std::string text((std::istreambuf_iterator<char>(in)), {});
  VerdictLoader l;
  if (!nlohmann::json::sax_parse(text, &l, nlohmann::json::input_format_t::json, false)) return;
  // save() writes "_v" last, so the version is known only after the members have been read; that
  // is why they wait in `items` until here.
  if (!l.version || *l.version != 3) return;
  for (auto& [k, v] : l.items) put(k, v);
}

// The pointer leads into the stored entry, so use it before the next put or load, which may move
// or change it.
const std::string* VerdictFile::get(const std::string& key) const {
  auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  return &entries_[it->second].second;
}

// The index gets the position that the new entry is about to take, so the lookup and the append
// belong together. A known key keeps its old place, so a renewed verdict doesn't count as younger
// when save() drops the older half.
void VerdictFile::put(const std::string& key, const std::string& verdict) {
  auto [it, fresh] = index_.try_emplace(key, entries_.size());
  if (fresh) {
    entries_.emplace_back(key, verdict);
    dead_.push_back(false);
    ++live_;
  } else {
    entries_[it->second].second = verdict;
  }
}

void VerdictFile::save() {
  if (live_ > MAX_VERDICTS) {
    // Past the limit the older half goes: a rescan measures those files again at worst.
    size_t drop = live_ / 2;
    for (size_t i = 0; i < entries_.size() && drop > 0; ++i) {
      if (dead_[i]) continue;
      // Entries are marked dead instead of erased, because erasing would shift the positions
      // stored in `index_`.
      dead_[i] = true;
      index_.erase(entries_[i].first);
      --live_;
      --drop;
    }
  }
  std::string out = "{";
  for (size_t i = 0; i < entries_.size(); ++i) {
    // JSON text has to be UTF-8, so a path that isn't can't be stored; its verdict lasts only as
    // long as this object.
    if (dead_[i] || !valid_utf8(entries_[i].first)) continue;
    append_json_string(out, entries_[i].first);
    out += ':';
    append_json_string(out, entries_[i].second);
    out += ',';
  }
  // Closing with the version gives the last entry's comma something to precede, and an empty list
  // still comes out as valid JSON.
  out += "\"_v\":3}";
  try {
    std::error_code ec;
    fs::create_directories(file_.parent_path(), ec);
    atomic_write(file_, out);
  } catch (...) {
    // A verdict file that cannot be written only means measuring again next time.
  }
}

// ---- marking records ----

std::vector<FileRecord*> fake320_candidates(ScanResult& scan) {
  // Flags per record put a file that is in both kinds of groups on the list once, in record order.
  // The pointers returned lead into scan.records, which must not grow or shrink while they are in
  // use.
  std::vector<char> in(scan.records.size(), 0);
  for (auto* groups : {&scan.exact_groups, &scan.version_groups})
    for (auto& g : *groups)
      for (size_t id : g) in[id] = 1;
  std::vector<FileRecord*> out;
  for (size_t i = 0; i < scan.records.size(); ++i)
    if (in[i]) out.push_back(&scan.records[i]);
  return out;
}

// Returns the number of fakes, cached verdicts included, or nothing when ffmpeg is missing or
// decoded none of the files. Other formats and lower bitrates keep their mark as it was. Throws
// Cancelled on a cancel, after the workers have ended.
std::optional<int> mark_fake320(std::vector<FileRecord*> records, int workers, const fs::path& verdict_home) {
  std::vector<FileRecord*> cands;
  for (auto* r : records)
    if (r->ext == ".mp3" && r->kbps && *r->kbps >= 310) cands.push_back(r);
  auto ff = usable_ffmpeg();
  if (!ff) return std::nullopt;

  PROG.phase.set("Checking for fake 320s");
  PROG.phase_begin("fake320", static_cast<long long>(cands.size()), now_seconds());
  bool use_file = !verdict_cache_off();
  VerdictFile vf((verdict_home.empty() ? app_home() : verdict_home) / "fake320_cache.json");
  if (use_file) vf.load();

  struct Job {
    FileRecord* rec;
    std::string key;  // empty when the status could not be read
  };
  std::vector<Job> queue;
  long long cached = 0;
  for (auto* r : cands) {
    std::string key;
    bool has_key = stat_key(r->path, key);
    // With the verdict file switched off nothing was loaded, so every lookup misses and all
    // candidates are measured.
    const std::string* v = has_key ? vf.get(key) : nullptr;
    if (v) {
      r->fake320 = *v == "fake";
      ++cached;
    } else {
      queue.push_back({r, has_key ? key : std::string()});
    }
  }
  PROG.n = cached;
  PROG.cached = cached;

  // Measure on `workers` threads; results are taken in queue order.
  std::vector<std::optional<Judgement>> results(queue.size());
  std::vector<char> ready(queue.size(), 0);
  std::mutex mu;
  std::condition_variable cv;
  size_t next = 0;
  std::atomic<bool> stop{false};
  std::vector<std::thread> pool;
  int nthreads = std::max(1, std::min<int>(workers, static_cast<int>(queue.size())));
  for (int t = 0; t < nthreads && !queue.empty(); ++t) {
    pool.emplace_back([&] {
      pthread_setname_np(pthread_self(), "lm-fake320");
      for (;;) {
        size_t i;
        {
          // The position is read and advanced under the lock, so a job goes to one worker only.
          std::lock_guard<std::mutex> l(mu);
          if (stop || next >= queue.size()) return;
          i = next++;
        }
        // Runs outside the lock, or the workers would measure one after another. `stop` is handed
        // on so that a running ffmpeg can be ended too.
        Judgement j = judge320(queue[i].rec->path, *ff, queue[i].rec->size, &stop);
        {
          std::lock_guard<std::mutex> l(mu);
          results[i] = std::move(j);
          ready[i] = 1;
        }
        cv.notify_all();
      }
    });
  }
  // Has to run before the function is left once threads exist, because destroying a thread that
  // hasn't been joined ends the program.
  auto finish_pool = [&] {
    stop = true;
    for (auto& t : pool) t.join();
  };

  size_t failed = 0;
  for (size_t i = 0; i < queue.size(); ++i) {
    {
      std::unique_lock<std::mutex> l(mu);
      // Waits in slices of 100 ms so that a cancel is noticed while a measurement is still
      // running.
      cv.wait_for(l, std::chrono::milliseconds(100), [&] { return ready[i] != 0; });
      while (!ready[i] && !CANCEL.is_set()) cv.wait_for(l, std::chrono::milliseconds(100), [&] { return ready[i] != 0; });
    }
    if (CANCEL.is_set()) {
      finish_pool();  // running measurements are killed, queued ones never start
      if (use_file) vf.save();
      throw Cancelled();
    }
    // No lock is needed: `ready` was seen under the mutex, and the worker doesn't touch this slot
    // again.
    Judgement j = std::move(*results[i]);
    queue[i].rec->fake320 = j.verdict.value_or("unsure") == "fake";
    // A failed measurement isn't stored, so the next scan tries that file again; "unsure" is a
    // verdict and is stored.
    if (!j.verdict) ++failed;
    else if (!queue[i].key.empty() && use_file) vf.put(queue[i].key, *j.verdict);
    PROG.n = cached + static_cast<long long>(i + 1);
  }
  finish_pool();
  if (!queue.empty() && use_file) vf.save();

  // A few failures can be down to damaged files, but five or more without one success are put down
  // to ffmpeg. The marks are then cleared, cached ones included, so that the check counts as not
  // done.
  if (queue.size() >= 5 && failed == queue.size()) {
    for (auto* r : cands) r->fake320.reset();
    record_ffmpeg_reason("ffmpeg could not decode any of " + std::to_string(queue.size()) + " files");
    return std::nullopt;
  }
  int fakes = 0;
  for (auto* r : cands) fakes += r->fake320.value_or(false);
  return fakes;
}

}  // namespace ov
