// Several UDP packets per system call: sends with sendmmsg, in runs of equal-sized
// packets that the kernel cuts up itself (UDP GSO) where it takes them, and receives with
// recvmmsg, taking the kernel's coalesced packets (UDP GRO) apart again.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tovrin::net {

/// What one socket's kernel takes. Segmentation starts on where the system has it and is
/// turned off for good the first time a send with it is refused.
struct UdpOffload {
  bool gso = true;
  bool gro = false;
  /// How many sends were refused with segmentation and went out packet by packet instead.
  unsigned gso_refusals = 0;
};

/// Asks the kernel for coalesced receives on `fd`; says whether it agreed.
bool udp_enable_gro(int fd);

/// The most packets one batch holds, and the size of each slot in its buffer.
inline constexpr std::size_t kUdpBatchMax = 64;
inline constexpr std::size_t kUdpPacketMax = 1500;

/// Packets bound for one address, back to back in one buffer: the connection's write
/// loop fills it, and it goes out in as few system calls as the kernel allows.
class UdpSendBatch {
 public:
  UdpSendBatch() : buf_(std::make_unique_for_overwrite<std::uint8_t[]>(kUdpBatchMax * kUdpPacketMax)) {}
  /// Where the next packet goes (room for `kUdpPacketMax` bytes).
  std::uint8_t* next() { return buf_.get() + used_; }
  /// The packet at next() is `len` bytes, for `to`. A batch holds one address only: the
  /// caller sends first when the address changes (`same_address`).
  void add(std::size_t len, const boost::asio::ip::udp::endpoint& to);
  bool same_address(const boost::asio::ip::udp::endpoint& to) const { return lens_.empty() || to == to_; }
  bool full() const { return lens_.size() == kUdpBatchMax; }
  bool empty() const { return lens_.empty(); }
  std::size_t count() const { return lens_.size(); }
  const std::uint8_t* data() const { return buf_.get(); }
  const std::vector<std::size_t>& lens() const { return lens_; }
  const boost::asio::ip::udp::endpoint& to() const { return to_; }
  void clear() {
    lens_.clear();
    used_ = 0;
  }

 private:
  std::unique_ptr<std::uint8_t[]> buf_;  // filled by ngtcp2, never zeroed: untouched room costs no page
  std::vector<std::size_t> lens_;
  std::size_t used_ = 0;
  boost::asio::ip::udp::endpoint to_;
};

/// Sends the batch on the non-blocking socket `fd`. Returns how many packets the kernel
/// took; a full send buffer drops the rest, which QUIC sends again as it would a lost
/// packet. A send refused with segmentation (EIO or EINVAL) turns it off in `offload` and
/// goes again packet by packet, so no packet is lost to the refusal.
std::size_t udp_send_batch(int fd, UdpOffload& offload, const UdpSendBatch& batch);

/// Receiving several datagrams a call. Packets the kernel coalesced come apart again at
/// their segment size, so the caller sees each packet as it was sent.
class UdpReceiveBatch {
 public:
  explicit UdpReceiveBatch(bool gro);
  ~UdpReceiveBatch();
  UdpReceiveBatch(const UdpReceiveBatch&) = delete;
  UdpReceiveBatch& operator=(const UdpReceiveBatch&) = delete;

  struct Packet {
    const std::uint8_t* data;
    std::size_t len;
    const boost::asio::ip::udp::endpoint* from;
  };
  /// Reads what waits on the non-blocking socket `fd`, without waiting. Returns the number
  /// of datagrams read (0 when none waited), or -errno on an error (ICMP errors reported
  /// on the socket among them). The packets stay valid until the next call.
  int read(int fd);
  const std::vector<Packet>& packets() const { return packets_; }
  /// How many datagrams one read takes at most: a read that took fewer found the
  /// socket empty.
  std::size_t capacity() const;

 private:
  struct Slots;
  std::unique_ptr<Slots> slots_;
  std::vector<Packet> packets_;
};

}  // namespace tovrin::net
