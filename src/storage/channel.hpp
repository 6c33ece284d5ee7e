// An unbounded FIFO channel with counted senders and one receiver.
//
// Closed for the receiver once every sender is gone and the queue is empty; closed for senders
// once the receiver is gone (a failed send leaves the value with the caller).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "process/lock_rank.hpp"

namespace tarn {

template <class T>
class ChannelCore {
 public:
  bool send(T& value) {
    {
      std::lock_guard<RankedMutex> lock(mutex_);
      if (receiver_gone_) return false;
      queue_.push_back(std::move(value));
    }
    // Woken once the lock is let go: a receiver sharing the sender's core runs as soon as it is
    // woken, and woken under the lock it would find it held and sleep again (two more switches).
    cv_.notify_one();
    return true;
  }
  std::optional<T> recv() {
    std::lock_guard<RankedMutex> lock(mutex_);
    mutex_.wait(cv_, [&] { return !queue_.empty() || senders_ == 0; });
    return pop_locked();
  }
  std::optional<T> recv_for(std::chrono::steady_clock::duration timeout) {
    std::lock_guard<RankedMutex> lock(mutex_);
    mutex_.wait_for(cv_, timeout, [&] { return !queue_.empty() || senders_ == 0; });
    return pop_locked();
  }
  std::optional<T> try_recv() {
    std::lock_guard<RankedMutex> lock(mutex_);
    return pop_locked();
  }
  void add_sender() {
    std::lock_guard<RankedMutex> lock(mutex_);
    ++senders_;
  }
  void drop_sender() {
    std::lock_guard<RankedMutex> lock(mutex_);
    if (--senders_ == 0) cv_.notify_all();
  }
  void drop_receiver() {
    std::deque<T> dropped;
    {
      std::lock_guard<RankedMutex> lock(mutex_);
      receiver_gone_ = true;
      dropped.swap(queue_);
    }
    // Queued items are destroyed outside the lock (their destructors may take other locks).
  }

 private:
  std::optional<T> pop_locked() {
    if (queue_.empty()) return std::nullopt;
    std::optional<T> v(std::move(queue_.front()));
    queue_.pop_front();
    return v;
  }

  RankedMutex mutex_{LockRank::Channel, "channel mutex"};
  std::condition_variable cv_;
  std::deque<T> queue_;
  int senders_ = 0;
  bool receiver_gone_ = false;
};

template <class T>
class Sender {
 public:
  Sender() noexcept = default;
  explicit Sender(std::shared_ptr<ChannelCore<T>> core) : core_(std::move(core)) {
    if (core_) core_->add_sender();
  }
  Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
  Sender& operator=(Sender o) noexcept {
    core_.swap(o.core_);
    return *this;
  }
  ~Sender() { reset(); }

  explicit operator bool() const noexcept { return static_cast<bool>(core_); }
  bool send(T& value) { return core_ && core_->send(value); }
  void reset() {
    if (core_) {
      core_->drop_sender();
      core_.reset();
    }
  }
  // Forgets the channel without touching it (a forked child must not lock a parent's channel).
  void forget() noexcept { new std::shared_ptr<ChannelCore<T>>(std::move(core_)); }

 private:
  std::shared_ptr<ChannelCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<ChannelCore<T>> core) noexcept : core_(std::move(core)) {}
  Receiver(Receiver&& o) noexcept = default;
  ~Receiver() { reset(); }

  std::optional<T> recv() { return core_->recv(); }
  std::optional<T> recv_for(std::chrono::steady_clock::duration d) { return core_->recv_for(d); }
  std::optional<T> try_recv() { return core_->try_recv(); }
  void reset() {
    if (core_) {
      core_->drop_receiver();
      core_.reset();
    }
  }

 private:
  std::shared_ptr<ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto core = std::make_shared<ChannelCore<T>>();
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace tarn
