/*
 * Turns journal lines into events and paths into journal fields. Two readers stand side by side:
 * parse_event streams a line through LineFields straight into a JournalEvent, while read_jsonl
 * builds full JSON documents whose paths get_path then reads. Both prefer the bytes in "<key>_hex"
 * over the shown text, which put_path writes in the same layout, so a change to that layout has to
 * reach put_path, get_path and path_of together. new_id keeps the one piece of state shared
 * between calls, an atomic counter.
 */
#include "core/moves/journal_lines.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <utility>

#include "core/common/app.h"
#include "core/common/text.h"

namespace fs = std::filesystem;

namespace ov::moves {

namespace {

// Only lower-case digits count, so "c3a9" gives the two bytes C3 A9 while "C3A9" gives nothing, as
// does an odd length. Callers then fall back to the shown text. Empty input decodes to an empty
// string, which is why they test for it first.
std::optional<std::string> from_hex(std::string_view h) {
  if (h.size() % 2) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < h.size(); i += 2) {
    auto v = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    int a = v(h[i]), b = v(h[i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    out += static_cast<char>(a * 16 + b);
  }
  return out;
}

std::string text(const Event& ev, const char* key) {
  auto it = ev.find(key);
  return it != ev.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Reads the top-level string fields of one line without building a JSON document: the
// history of years is parsed at start-up, and the fields it needs are a handful of strings.
class LineFields : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::string type, how, id, session, batch, t, src, dst, root, home, zip;
  std::string src_hex, dst_hex, root_hex, home_hex, zip_hex;
  bool object = false;

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }
  // The value of a known top-level key lands in the field that key() chose. Returning false stops
  // the parser, so a line that is just a string is refused.
  bool string(string_t& val) override {
    if (depth_ == 0) return false;
    if (depth_ == 1 && slot_) *slot_ = std::move(val);
    slot_ = nullptr;
    return true;
  }
  bool start_object(std::size_t) override {
    if (depth_ == 0) object = true;
    nested();
    ++depth_;
    return true;
  }
  // Keys inside nested objects are ignored: in {"x":{"id":"a"},"id":"b"} the inner "id" arrives at
  // depth 2 and only "b" is kept.
  bool key(string_t& k) override {
    if (depth_ == 1) slot_ = field(k);
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return false;
    nested();
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // A known key whose value is not a string reads as empty text, as `text()` does.
  bool scalar() {
    if (depth_ == 0) return false;
    nested();
    return true;
  }
  // Runs before depth_ grows, so it still sees the depth of the key that owns the value. Clearing
  // matters when a key repeats: {"src":"a","src":5} ends with an empty src rather than the earlier
  // "a". Dropping slot_ keeps strings inside the nested value from being tied to that key.
  void nested() {
    if (depth_ == 1 && slot_) slot_->clear();
    slot_ = nullptr;
  }
  std::string* field(const std::string& k) {
    static const std::pair<const char*, std::string LineFields::*> known[] = {
        {"type", &LineFields::type},         {"how", &LineFields::how},         {"id", &LineFields::id},
        {"session", &LineFields::session},   {"batch", &LineFields::batch},     {"t", &LineFields::t},
        {"src", &LineFields::src},           {"dst", &LineFields::dst},         {"root", &LineFields::root},
        {"home", &LineFields::home},         {"zip", &LineFields::zip},         {"src_hex", &LineFields::src_hex},
        {"dst_hex", &LineFields::dst_hex},   {"root_hex", &LineFields::root_hex}, {"home_hex", &LineFields::home_hex},
        {"zip_hex", &LineFields::zip_hex}};
    for (const auto& [name, member] : known)
      if (k == name) return &(this->*member);
    return nullptr;
  }
  int depth_ = 0;
  std::string* slot_ = nullptr;
};

// Moves out of `shown` when there is no usable hex, so each field can be passed here just once.
std::string path_of(std::string& shown, const std::string& hex) {
  if (!hex.empty())
    if (auto raw = from_hex(hex)) return *raw;
  return std::move(shown);
}

EventType type_of(const std::string& t) {
  static const std::pair<const char*, EventType> names[] = {
      {"session", EventType::session}, {"move", EventType::move},     {"undo", EventType::undo},
      {"relinked", EventType::relinked}, {"backup", EventType::backup}, {"recovered", EventType::recovered}};
  for (const auto& [name, type] : names)
    if (t == name) return type;
  return EventType::other;
}

UndoHow how_of(const std::string& h) {
  if (h == "moved back") return UndoHow::moved_back;
  if (h == "already back") return UndoHow::already_back;
  if (h == "not moved") return UndoHow::not_moved;
  return UndoHow::other;
}

}  // namespace

std::optional<JournalEvent> parse_event(std::string_view line) {
  LineFields f;
  // sax_parse also fails on text after the closing brace, so two objects run together on one line
  // give nothing rather than the first of them.
  if (!nlohmann::json::sax_parse(line.begin(), line.end(), &f) || !f.object) return std::nullopt;
  JournalEvent ev;
  ev.type = type_of(f.type);
  ev.how = how_of(f.how);
  ev.id = std::move(f.id);
  ev.session = std::move(f.session);
  ev.batch = std::move(f.batch);
  ev.t = std::move(f.t);
  ev.src = path_of(f.src, f.src_hex);
  ev.dst = path_of(f.dst, f.dst_hex);
  ev.root = path_of(f.root, f.root_hex);
  ev.home = path_of(f.home, f.home_hex);
  ev.zip = path_of(f.zip, f.zip_hex);
  return ev;
}

// The counter is shared by all prefixes and threads of the process. If the clock stands still or
// steps back, the last value plus one is used: after 1000, a clock reading of 990 gives 1001. A
// failed exchange reloads `prev`, so the next round computes from the value another thread has
// just stored.
std::string new_id(char prefix) {
  static std::atomic<long long> last{0};
  long long now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  long long prev = last.load();
  long long next;
  do {
    next = std::max(now, prev + 1);
  } while (!last.compare_exchange_weak(prev, next));
  return std::string(1, prefix) + std::to_string(next);
}

std::string local_stamp() { return local_time_text(std::time(nullptr), "%Y-%m-%d %H:%M:%S"); }

// from_hex reads the "_hex" text back, so it must stay in lower-case digits. A valid path writes
// the plain key alone and does not remove a "_hex" field already in the event, which get_path
// would still prefer.
void put_path(Event& ev, const char* key, const std::string& path) {
  if (valid_utf8(path)) {
    ev[key] = path;
    return;
  }
  ev[key] = display_utf8(path);
  ev[std::string(key) + "_hex"] = hex_text(path);
}

std::string get_path(const Event& ev, const char* key) {
  std::string hex = text(ev, (std::string(key) + "_hex").c_str());
  if (!hex.empty())
    if (auto raw = from_hex(hex)) return *raw;
  return text(ev, key);
}

std::vector<Event> read_jsonl(const fs::path& path) {
  std::vector<Event> out;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (in && std::getline(in, line)) {
    // Parsing without exceptions returns a discarded value for a torn line, which is then left
    // out. An index into the result is therefore not a line number in the file.
    auto j = Event::parse(line, nullptr, false);
    if (!j.is_discarded() && j.is_object()) out.push_back(std::move(j));
  }
  return out;
}

}  // namespace ov::moves
