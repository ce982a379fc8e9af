// The handler threads of one server.
//
// Requests wait for a thread in a FIFO queue. Waiting threads are woken once per pass of the
// event loop rather than per request: submit() only posts a wake-up to the io_context, which
// runs after the other completions that are ready, so one wake-up (and one context switch)
// serves every request parsed in that pass. A new thread starts when there is none, or when the
// oldest queued request has waited longer than kStall because every thread is busy (slow or
// blocked handlers), up to the cap; a timer on the io_context makes that check while requests
// wait. Fast handlers thus stay on one or two threads (starting a thread for every momentary
// backlog would leave dozens of threads taking turns on the CPU), while a request behind blocked
// handlers waits at most about kStall for a thread of its own. A thread idle for `idleExit`
// ends; ended threads are joined by the next start or at shutdown, so every thread is joined
// before the pool goes away.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace zelt::net::detail {

class Connection;

class HandlerPool {
public:
  static constexpr std::chrono::milliseconds kStall{2};

  HandlerPool(boost::asio::io_context& io, std::size_t maxThreads, std::chrono::milliseconds idleExit);
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;
  ~HandlerPool() { stopAndJoin(); }

  // Queues the connection's request; a thread runs Connection::runHandler for it.
  void submit(std::shared_ptr<Connection> job);
  // Forgets queued requests that no thread has started (their connections are being closed).
  void dropQueued();
  // Lets running handlers finish, then joins every thread. Later submissions are dropped.
  void stopAndJoin();
  std::size_t threadCount() const;

private:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Job {
    std::shared_ptr<Connection> connection;
    TimePoint queued;
  };

  void work(std::uint64_t id);
  void startThreadLocked();
  void armStallCheckLocked();
  void onStallCheck();
  void wakeWaiting();

  boost::asio::io_context& io_;
  const std::size_t max_;
  const std::chrono::milliseconds idleExit_;
  mutable std::mutex mutex_;  // guards everything below, the timer included
  std::condition_variable wake_;
  std::deque<Job> queue_;
  std::unordered_map<std::uint64_t, std::thread> threads_;
  std::vector<std::thread> ended_;
  std::size_t idle_ = 0;          // threads waiting for a request
  std::size_t wakesPending_ = 0;  // of those, already woken but not yet running
  std::uint64_t nextId_ = 0;
  bool stopping_ = false;
  boost::asio::steady_timer stallTimer_;
  bool stallArmed_ = false;
  bool wakePosted_ = false;
};

}  // namespace zelt::net::detail
