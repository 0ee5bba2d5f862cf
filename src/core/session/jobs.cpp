/*
 * Runs named jobs on their own threads and joins each one. Every job is a node in one list guarded
 * by mu_; its thread sets done under that lock and signals cv_, which the stop calls wait on.
 * Nodes leave the list under the lock but are joined after it is released, because a thread still
 * running needs mu_ to finish.
 */
#include "core/session/jobs.h"

#include <pthread.h>

#include <cstdio>
#include <exception>

#include "core/common/app.h"
#include "core/reliability/faults.h"

namespace ov::session {

Jobs::~Jobs() { stop_all(); }

void Jobs::reap() {
  std::list<Job> finished;
  {
    std::lock_guard<std::mutex> l(mu_);
    // splice moves the node without copying it, so the Job pointer its thread holds stays valid.
    // next is taken first because the iterator then belongs to the other list.
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), jobs_, it);
      it = next;
    }
  }
  for (auto& j : finished) j.thread.join();
}

void Jobs::start(const std::string& name, std::function<void()> fn, std::function<void()> stop) {
  reap();
  std::lock_guard<std::mutex> l(mu_);
  jobs_.emplace_back();
  // List nodes never move, so the thread can keep this pointer. mu_ is held until start returns,
  // so even an instant job cannot set done before its thread member is assigned.
  Job* job = &jobs_.back();
  job->name = name;
  job->stop = std::move(stop);
  job->thread = std::thread([this, job, fn = std::move(fn)] {
    // Linux refuses a longer name outright instead of cutting it.
    pthread_setname_np(pthread_self(), job->name.substr(0, 15).c_str());
    void* alt = install_alt_stack();  // a stack overflow here still reaches faults.log
    try {
      fn();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "job %s failed: %s\n", job->name.c_str(), e.what());
    } catch (...) {
      std::fprintf(stderr, "job %s failed\n", job->name.c_str());
    }
    remove_alt_stack(alt);
    std::lock_guard<std::mutex> lk(mu_);
    job->done = true;
    cv_.notify_all();
  });
}

bool Jobs::stop_all(std::chrono::milliseconds deadline) {
  bool in_time = true;
  {
    std::unique_lock<std::mutex> l(mu_);
    if (jobs_.empty()) return true;
    CANCEL.set();
    // Stop functions run with mu_ held, so one that calls back into Jobs would deadlock.
    for (const auto& j : jobs_)
      if (j.stop && !j.done) j.stop();
    auto all_done = [&] {
      for (const auto& j : jobs_)
        if (!j.done) return false;
      return true;
    };
    if (!cv_.wait_for(l, deadline, all_done)) {
      in_time = false;
      for (const auto& j : jobs_)
        if (!j.done) std::fprintf(stderr, "job %s is still finishing; waiting for it\n", j.name.c_str());
    }
  }
  std::list<Job> all;
  {
    std::lock_guard<std::mutex> l(mu_);
    all.swap(jobs_);
  }
  for (auto& j : all) j.thread.join();
  CANCEL.clear();  // nothing runs any more: the next job or scan starts uncancelled
  return in_time;
}

bool Jobs::stop(const std::string& name, std::chrono::milliseconds deadline) {
  bool in_time = true;
  std::list<Job> named;
  {
    std::unique_lock<std::mutex> l(mu_);
    // A name no job carries passes the wait at once and returns true.
    for (const auto& j : jobs_)
      if (j.name == name && j.stop && !j.done) j.stop();
    auto all_done = [&] {
      for (const auto& j : jobs_)
        if (j.name == name && !j.done) return false;
      return true;
    };
    if (!cv_.wait_for(l, deadline, all_done)) {
      in_time = false;
      std::fprintf(stderr, "job %s is still finishing; waiting for it\n", name.c_str());
    }
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      auto next = std::next(it);
      if (it->name == name) named.splice(named.end(), jobs_, it);
      it = next;
    }
  }
  for (auto& j : named) j.thread.join();
  return in_time;
}

std::vector<std::string> Jobs::running() const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<std::string> out;
  for (const auto& j : jobs_)
    if (!j.done) out.push_back(j.name);
  return out;
}

}  // namespace ov::session
