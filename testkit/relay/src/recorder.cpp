/*
 * Keeps one mutex-guarded log for each relay connection: what it received, its events, its target
 * and when it ended, plus the times of binary sends. Relay threads write to it, and a test thread
 * reads copies or blocks in the wait helpers. Every writer except sent notifies the condition
 * variable, so a waiting predicate is checked again after each change it could see.
 */
#include "testkit/relay/recorder.hpp"

#include <algorithm>

namespace testkit::relay {

std::size_t Recorder::open(std::string target) {
  std::lock_guard lk(mu_);
  conns_.push_back(ConnectionRecord{std::move(target), {}, {}, Clock::now(), std::nullopt});
  cv_.notify_all();
  // The index is the record's position in conns_, and later calls use it to name the connection;
  // an index that was never opened makes at() throw std::out_of_range.
  return conns_.size() - 1;
}

void Recorder::set_target(std::size_t conn, std::string target) {
  std::lock_guard lk(mu_);
  conns_.at(conn).target = std::move(target);
  cv_.notify_all();
}

void Recorder::received(std::size_t conn, std::string msg) {
  std::lock_guard lk(mu_);
  conns_.at(conn).received.push_back(std::move(msg));
  cv_.notify_all();
}

void Recorder::event(std::size_t conn, std::string ev) {
  std::lock_guard lk(mu_);
  conns_.at(conn).events.push_back(std::move(ev));
  cv_.notify_all();
}

void Recorder::ended(std::size_t conn) {
  std::lock_guard lk(mu_);
  auto& c = conns_.at(conn);
  // Only the first call stamps the time, so an end reported twice keeps the earlier time.
  if (!c.ended) c.ended = Clock::now();
  cv_.notify_all();
}

void Recorder::sent(Clock::time_point t) {
  std::lock_guard lk(mu_);
  sends_.push_back(t);
}

std::size_t Recorder::connections() const {
  std::lock_guard lk(mu_);
  return conns_.size();
}

ConnectionRecord Recorder::connection(std::size_t i) const {
  std::lock_guard lk(mu_);
  return conns_.at(i);
}

std::vector<Clock::time_point> Recorder::send_times() const {
  std::lock_guard lk(mu_);
  return sends_;
}

bool Recorder::wait(std::chrono::milliseconds timeout, const std::function<bool()>& pred) const {
  std::unique_lock lk(mu_);
  // The predicate runs with mu_ held, so it may read conns_ directly. The result is false only
  // when the timeout passed with the predicate still false.
  return cv_.wait_for(lk, timeout, pred);
}

bool Recorder::wait_connections(std::size_t n, std::chrono::milliseconds timeout) const {
  return wait(timeout, [&] { return conns_.size() >= n; });
}

bool Recorder::wait_received(std::size_t conn, std::size_t n, std::chrono::milliseconds timeout) const {
  // The size is checked first, so a test may wait on a connection that is not open yet.
  return wait(timeout, [&] { return conns_.size() > conn && conns_[conn].received.size() >= n; });
}

bool Recorder::wait_event(std::size_t conn, const std::string& ev, std::chrono::milliseconds timeout) const {
  return wait(timeout, [&] {
    return conns_.size() > conn &&
           std::find(conns_[conn].events.begin(), conns_[conn].events.end(), ev) != conns_[conn].events.end();
  });
}

bool Recorder::wait_ended(std::size_t conn, std::chrono::milliseconds timeout) const {
  return wait(timeout, [&] { return conns_.size() > conn && conns_[conn].ended.has_value(); });
}

}  // namespace testkit::relay
