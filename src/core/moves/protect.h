// "Protect my intros": while on (the default), no clean-up moves, trashes or deletes an
// intro, outro or transition version, except a byte-for-byte extra copy of one whose kept
// copy stays where it is. The switch lives in protect_intros.json in the support folder.
#pragma once

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ov::protect {

/// Labels that make a file protected.
extern const std::vector<std::string> PROTECTED_LABELS;

/// Whether protection is on: true unless the flag file says a false value.
bool enabled();
/// Stores the switch (atomic write) and returns it. Throws std::system_error.
bool set_enabled(bool on);
/// Whether the labels hold a protected label.
bool is_protected(const std::vector<std::string>& labels);

struct Filtered {
  std::vector<long long> allowed;  // request order
  std::vector<long long> blocked;  // ascending
};

/// Splits requested ids into allowed and blocked. `Row` has `labels` (a list of texts) and
/// `exact_of` (the kept copy's path for an exact extra copy, else empty); `paths` are the
/// scan's current paths by id. Ids outside the rows are left to the caller (allowed here).
template <class Row>
Filtered filter_ids(const std::vector<long long>& ids, const std::vector<Row>& files,
                    const std::vector<std::string>& paths, bool on) {
  Filtered f;
  if (!on) {
    f.allowed = ids;
    return f;
  }
  auto in_range = [&](long long id) { return id >= 0 && static_cast<size_t>(id) < files.size(); };
  auto prot = [&](long long id) { return in_range(id) && is_protected(files[static_cast<size_t>(id)].labels); };
  std::vector<long long> first;
  for (long long id : ids) {
    if (!prot(id) || !files[static_cast<size_t>(id)].exact_of.empty()) first.push_back(id);
    else f.blocked.push_back(id);
  }
  std::unordered_map<std::string, long long> id_of;
  for (size_t i = 0; i < paths.size(); ++i) id_of[paths[i]] = static_cast<long long>(i);
  std::vector<long long> plain;
  for (long long id : first)
    if (!prot(id)) plain.push_back(id);
  std::sort(plain.begin(), plain.end());
  for (long long id : first) {
    if (!prot(id)) {
      f.allowed.push_back(id);
      continue;
    }
    auto it = id_of.find(files[static_cast<size_t>(id)].exact_of);
    bool kept_stays = it != id_of.end() && !std::binary_search(plain.begin(), plain.end(), it->second);
    if (kept_stays) f.allowed.push_back(id);
    else f.blocked.push_back(id);
  }
  std::sort(f.blocked.begin(), f.blocked.end());
  return f;
}

}  // namespace ov::protect
