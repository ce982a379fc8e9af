#include "net/handler_pool.h"

#include <algorithm>
#include <system_error>

#include <boost/asio/post.hpp>

#include "core/thread.h"
#include "net/connection.h"

namespace zelt::net::detail {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

HandlerPool::HandlerPool(asio::io_context& io, std::size_t maxThreads, std::chrono::milliseconds idleExit)
    : io_(io), max_(std::max<std::size_t>(1, maxThreads)), idleExit_(idleExit), stallTimer_(io) {}

std::size_t HandlerPool::threadCount() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void HandlerPool::submit(std::shared_ptr<Connection> job) {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;  // dropped: the connection closes when its last reference goes
    queue_.push_back(Job{std::move(job), SteadyClock::now()});
    if (idle_ > wakesPending_) {
      if (!wakePosted_) {
        wakePosted_ = true;
        asio::post(io_, [this] { wakeWaiting(); });
      }
    } else if (threads_.empty()) {
      startThreadLocked();
      if (threads_.empty()) armStallCheckLocked();  // could not start one: retry while it waits
    } else {
      armStallCheckLocked();
    }
    ended.swap(ended_);
  }
  for (auto& t : ended) t.join();
}

void HandlerPool::wakeWaiting() {
  std::size_t wakes = 0;
  {
    std::lock_guard lock(mutex_);
    wakePosted_ = false;
    if (idle_ > wakesPending_) wakes = std::min(queue_.size(), idle_ - wakesPending_);
    wakesPending_ += wakes;
    if (queue_.size() > wakes && !stopping_ && !threads_.empty()) armStallCheckLocked();
  }
  for (std::size_t i = 0; i < wakes; ++i) wake_.notify_one();
}

void HandlerPool::startThreadLocked() {
  if (threads_.size() >= max_) return;
  const std::uint64_t id = nextId_++;
  try {
    threads_.emplace(id, startThread([this, id] { work(id); }));
  } catch (const std::system_error&) {
    // No thread now; the stall check tries again while requests wait.
  }
}

void HandlerPool::armStallCheckLocked() {
  if (stallArmed_ || stopping_) return;
  stallArmed_ = true;
  stallTimer_.expires_after(kStall);
  stallTimer_.async_wait([this](const boost::system::error_code&) { onStallCheck(); });
}

void HandlerPool::onStallCheck() {
  std::vector<std::thread> ended;
  bool wakeAll = false;
  {
    std::lock_guard lock(mutex_);
    stallArmed_ = false;
    if (stopping_ || queue_.empty()) return;
    if (idle_ > 0) {
      wakeAll = true;  // a lost wake-up; cheap to repair
    } else if (SteadyClock::now() - queue_.front().queued >= kStall || threads_.empty()) {
      startThreadLocked();
    }
    armStallCheckLocked();
    ended.swap(ended_);
  }
  if (wakeAll) wake_.notify_all();
  for (auto& t : ended) t.join();
}

void HandlerPool::dropQueued() {
  std::deque<Job> dropped;
  std::lock_guard lock(mutex_);
  dropped.swap(queue_);
}

void HandlerPool::stopAndJoin() {
  std::unordered_map<std::uint64_t, std::thread> running;
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    stallTimer_.cancel();
    running.swap(threads_);
    ended.swap(ended_);
  }
  wake_.notify_all();
  for (auto& [id, t] : running) t.join();
  for (auto& t : ended) t.join();
  dropQueued();
}

void HandlerPool::work(std::uint64_t id) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!queue_.empty()) {
      std::shared_ptr<Connection> job = std::move(queue_.front().connection);
      queue_.pop_front();
      lock.unlock();
      job->runHandler();
      job.reset();
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    const auto status = wake_.wait_for(lock, idleExit_);
    --idle_;
    if (wakesPending_ > 0) --wakesPending_;
    if (status == std::cv_status::timeout && queue_.empty() && !stopping_) break;
  }
  // Hand the thread object to whoever joins next (unless shutdown already took it).
  if (auto it = threads_.find(id); it != threads_.end()) {
    ended_.push_back(std::move(it->second));
    threads_.erase(it);
  }
}

}  // namespace zelt::net::detail
