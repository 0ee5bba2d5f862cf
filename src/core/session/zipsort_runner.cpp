/*
 * Runs zip previews and sorts on a background job and reports on them through a JSON status. A
 * sort needs the plan of an earlier preview of the same folder and uses it up, so the next sort
 * needs a new preview. The caller and the job thread share the status and the plan under mu_; the
 * long preview and sort calls run outside that mutex, so the page can go on polling. The teaser
 * opt-ins are separate from all this and live in a small file of their own.
 */
#include "core/session/zipsort_runner.h"

#include <sys/stat.h>

#include "core/common/app.h"
#include "core/common/features.h"
#include "core/moves/protect.h"

namespace ov::session {

namespace {

struct Teaser {
  const char* id;
  const char* name;
  const char* tip;
};
// The coming features the sidebar announces.
const Teaser V2_ITEMS[] = {
    {"stems", "Stem check", "See which of your songs already have acapella and instrumental versions."},
    {"keysync", "Key and BPM audit", "Find songs whose key or BPM tags disagree with the audio."},
    {"pools", "Record-pool inbox", "Sort new pool downloads the moment they land in your Downloads folder."},
    {"backup", "Drive mirror", "Keep a second drive in step with your library, with Serato's crates intact."},
    {"sets", "Set history insights", "See which songs you play most and which you never reach for."},
};

std::filesystem::path optin_file() { return app_home() / "v2_optin.json"; }

nlohmann::json read_optins() {
  auto text = read_whole_file(optin_file());
  if (!text) return nlohmann::json::object();
  // The parse is told not to throw: broken text gives a discarded value, which is no object and so
  // reads as no opt-ins.
  auto j = nlohmann::json::parse(*text, nullptr, false);
  return j.is_object() ? j : nlohmann::json::object();
}

}  // namespace

std::string ZipSorter::start(const SortRequest& req, std::vector<downloads::LibraryFile> lib, moves::Journal& journal,
                             BusyLock& lock, Jobs& jobs) {
  // Held from the state test to the new status, so two requests at the same moment cannot both
  // find the sorter free.
  std::lock_guard<std::mutex> l(mu_);
  std::string state = status_.value("state", "idle");
  if (state == "previewing" || state == "sorting") return "The sorter is already running.";
  if (req.mode != "preview" && req.mode != "sort") return "Bad request.";
  struct stat st{};
  if (req.folder.empty() || ::stat(req.folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return "Choose the folder with your zips.";
  std::optional<BusyHold> hold;
  if (req.mode == "sort") {
    std::string why = downloads::destination_problem(req.dest);
    if (!why.empty()) return why;
    // A sort carries out only a plan made for this folder. Once a sort has taken the plan, or
    // another folder was previewed since, the user is sent back to the preview.
    if (!plan_ || plan_->folder != req.folder) return "Run the preview first.";
    // Taken after the other checks, so a request refused for its folder, destination or plan never
    // touches the busy lock.
    hold = lock.try_hold();
    if (!hold) return "Another job is running. Wait for it to finish.";
  }
  cancel_.clear();
  // A whole new object, so the plan, result or error of the previous run disappears from the
  // status.
  status_ = {{"state", req.mode == "sort" ? "sorting" : "previewing"},
             {"done", 0},
             {"total", 0},
             {"label", ""},
             {"cancelled", false}};
  // Shared so that the hold lasts as long as the job and can still be released from inside it: the
  // lambda's own captures are const, but what the pointer refers to is not. For a preview the
  // optional inside is empty.
  auto shared_hold = std::make_shared<std::optional<BusyHold>>(std::move(hold));
  // The job owns its copies of the request and the library list, but refers to this sorter and the
  // journal, which must both outlive it.
  jobs.start("lm-zipsort", [this, req, lib = std::move(lib), &journal, shared_hold] {
    auto progress = [this](long long d, long long n, const std::string& label) { set_progress(d, n, label); };
    try {
      if (req.mode == "preview") {
        downloads::SortPlan plan = downloads::preview(req.folder, lib, protect::enabled(), &cancel_, progress);
        // One lock covers the state, the public plan and plan_, so a poll never sees "previewed"
        // without its plan. The status is filled first because the move below empties the local
        // plan.
        std::lock_guard<std::mutex> g(mu_);
        status_["state"] = "previewed";
        status_["plan"] = downloads::public_plan(plan);
        status_["cancelled"] = plan.cancelled;
        plan_ = std::move(plan);
        return;
      }
      downloads::SortPlan plan;
      {
        std::lock_guard<std::mutex> g(mu_);
        // Taking the plan out lets the sort run without the mutex and keeps the plan from being
        // run twice. It is still there: start checked it, and no other job can replace it while
        // the state is "sorting".
        plan = std::move(*plan_);
        plan_.reset();
      }
      downloads::SortResult r = downloads::sort(plan, req.dest, journal, req.move_zips, &cancel_, progress);
      // The lock is free before the page can see the sort ended.
      if (*shared_hold) (*shared_hold)->release();
      std::lock_guard<std::mutex> g(mu_);
      if (!r.error.empty()) {
        status_["state"] = "error";
        status_["error"] = r.error;
        return;
      }
      nlohmann::json full = downloads::to_json(r);
      nlohmann::json owned = full["owned"];
      // Keeps each poll's answer small: of 1000 owned entries the first 200 are sent, while counts
      // comes from the full result and is not shortened.
      if (owned.size() > 200) owned.erase(owned.begin() + 200, owned.end());
      status_["state"] = "done";
      status_["cancelled"] = r.cancelled;
      status_["result"] = {{"counts", full["counts"]},     {"moved_zips", r.moved_zips},
                           {"failed", r.failed.size()},    {"failures", full["failed"]},
                           {"session", r.session},         {"cancelled", r.cancelled},
                           {"dest", full["dest"]},         {"owned", owned},
                           {"kept_protected", r.kept_protected}, {"hash_owned", r.hash_owned}};
      if (!r.stopped.empty()) status_["result"]["stopped"] = r.stopped;
    } catch (const std::exception& e) {
      // A sort that threw must free the busy lock as well, again before the page can see that it
      // ended.
      if (*shared_hold) (*shared_hold)->release();
      std::lock_guard<std::mutex> g(mu_);
      status_["state"] = "error";
      status_["error"] = std::string("Internal error: ") + e.what();
    }
  });
  return {};
}

void ZipSorter::set_progress(long long done, long long total, const std::string& label) {
  std::lock_guard<std::mutex> l(mu_);
  status_["done"] = done;
  status_["total"] = total;
  status_["label"] = label;
}

nlohmann::json ZipSorter::status() const {
  std::lock_guard<std::mutex> l(mu_);
  return status_;
}

nlohmann::json v2_state() {
  nlohmann::json opted = read_optins();
  nlohmann::json items = nlohmann::json::array();
  for (const auto& t : V2_ITEMS)
  {
    auto it = opted.find(t.id);
    // Only a JSON true counts, so a value such as 1 or "yes" in the file shows as not opted in.
    bool on = it != opted.end() && it->is_boolean() && it->get<bool>();
    items.push_back({{"id", t.id}, {"name", t.name}, {"tip", t.tip}, {"optin", on}});
  }
  return {{"show", features().show_v2_teasers}, {"items", items}};
}

bool v2_optin(const std::string& id) {
  bool known = false;
  for (const auto& t : V2_ITEMS) known = known || id == t.id;
  if (!known) return false;
  // The file is read again and one entry set, so earlier opt-ins survive. Only ids from the list
  // above get this far, so a request cannot add keys of its own.
  nlohmann::json opted = read_optins();
  opted[id] = true;
  try {
    std::filesystem::create_directories(app_home());
    atomic_write(optin_file(), opted.dump());
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace ov::session
