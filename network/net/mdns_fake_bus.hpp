// An in-process stand-in for the local network's multicast, for tests: every packet a
// link sends reaches every link open on the bus (its own too, as multicast loops back),
// and a test may put packets of its own on it. Each computer has its addresses on one
// interface.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>

#include "network/net/mdns.hpp"

namespace tovrin::net {

class MdnsFakeBus {
 public:
  class Computer;

  /// A computer on the bus with these IPv4 addresses ("10.0.0.1"). With `broken`, its
  /// links can't be opened (as when port 5353 can't be bound).
  MdnsNet& computer(const std::vector<std::string>& v4, bool broken = false) {
    std::lock_guard lock(mutex_);
    computers_.push_back(std::make_unique<Computer>(this, v4, broken));
    return *computers_.back();
  }

  /// Puts a packet on the bus as if `from` had sent it.
  void inject(std::string packet, UdpAddr from) { deliver(packet, from); }

  /// How many links are open now.
  std::size_t open_links() {
    std::lock_guard lock(mutex_);
    return links_.size();
  }

  class Link final : public MdnsLink {
   public:
    Link(MdnsFakeBus* bus, std::vector<boost::asio::ip::address_v4> addrs) : bus_(bus), addrs_(std::move(addrs)) {}
    ~Link() override { bus_->detach(this); }
    void send(std::string_view packet, std::optional<int>) override {
      bus_->deliver(std::string(packet), from());
    }
    void send_to(std::string_view packet, const UdpAddr& to, int) override {
      bus_->deliver_to(std::string(packet), from(), to);
    }
    std::optional<MdnsHeard> receive(std::chrono::milliseconds timeout) override {
      std::unique_lock lock(mutex_);
      cv_.wait_for(lock, timeout, [&] { return woken_ || !queue_.empty(); });
      if (woken_) {
        woken_ = false;
        return std::nullopt;
      }
      if (queue_.empty()) return std::nullopt;
      MdnsHeard h = std::move(queue_.front());
      queue_.pop_front();
      return h;
    }
    void wake() override {
      std::lock_guard lock(mutex_);
      woken_ = true;
      cv_.notify_all();
    }
    std::map<int, std::vector<boost::asio::ip::address_v4>> interfaces() override { return {{1, addrs_}}; }
    void hear(MdnsHeard h) {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(h));
      cv_.notify_all();
    }
    UdpAddr from() const {
      return UdpAddr(addrs_.empty() ? boost::asio::ip::address_v4::loopback() : addrs_.front(), 5353);
    }
    bool has(const boost::asio::ip::address& a) const {
      return a.is_v4() && std::find(addrs_.begin(), addrs_.end(), a.to_v4()) != addrs_.end();
    }

   private:
    MdnsFakeBus* bus_;
    std::vector<boost::asio::ip::address_v4> addrs_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<MdnsHeard> queue_;
    bool woken_ = false;
  };

  class Computer final : public MdnsNet {
   public:
    Computer(MdnsFakeBus* bus, const std::vector<std::string>& v4, bool broken) : bus_(bus), broken_(broken) {
      for (const auto& a : v4) addrs_.push_back(boost::asio::ip::make_address_v4(a));
    }
    Result<std::unique_ptr<MdnsLink>> open() override {
      if (broken_) return fail("binding UDP port 5353: Address already in use");
      auto link = std::make_unique<Link>(bus_, addrs_);
      bus_->attach(link.get());
      return std::unique_ptr<MdnsLink>(std::move(link));
    }

   private:
    MdnsFakeBus* bus_;
    std::vector<boost::asio::ip::address_v4> addrs_;
    bool broken_;
  };

 private:
  void attach(Link* l) {
    std::lock_guard lock(mutex_);
    links_.push_back(l);
  }
  void detach(Link* l) {
    std::lock_guard lock(mutex_);
    links_.remove(l);
  }
  void deliver(const std::string& packet, UdpAddr from) {
    std::lock_guard lock(mutex_);
    for (Link* l : links_) l->hear(MdnsHeard{packet, 1, from});
  }
  void deliver_to(const std::string& packet, UdpAddr from, const UdpAddr& to) {
    std::lock_guard lock(mutex_);
    for (Link* l : links_)
      if (l->has(to.address())) l->hear(MdnsHeard{packet, 1, from});
  }

  std::mutex mutex_;
  std::vector<std::unique_ptr<Computer>> computers_;
  std::list<Link*> links_;
};

}  // namespace tovrin::net
