// Inside the QUIC endpoint: the state of the endpoint, its connections and streams.
// Everything here is touched only on the endpoint's strand, except where a field says
// otherwise.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <array>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "network/net/punch.hpp"
#include "network/net/quic.hpp"
#include "network/net/quic_tls.hpp"
#include "network/net/udp_batch.hpp"

namespace tovrin::net {

namespace asio = boost::asio;
using Strand = asio::strand<asio::any_io_executor>;

/// Wakes the tasks waiting on it (all of them) when `notify` is called; used on the strand.
class Wake {
 public:
  explicit Wake(const Strand& strand) : timer_(strand) { timer_.expires_at(asio::steady_timer::time_point::max()); }
  void notify() { timer_.cancel(); }
  /// Ends at the next notify or when the waiting task is cancelled.
  Task<void> wait();

 private:
  asio::steady_timer timer_;
};

/// The socket index of connections that run through a relay.
inline constexpr int kRelayed = 2;
/// The stand-in addresses of a relayed path, for ngtcp2's path bookkeeping only.
UdpAddr relayed_local_addr();
UdpAddr relayed_remote_addr(const NodeId& peer);
/// Whether an address is one of those stand-ins (fd74:7276::/32).
bool is_relayed_addr(const UdpAddr& a);

/// A punch under way for one relayed connection: both sides send probes to the other's
/// addresses, every 200 ms for 5 s; the dialler (the QUIC client, which alone may move
/// a connection) validates each address the other side answered from in turn and moves
/// onto the first that holds.
struct Punch {
  explicit Punch(const Strand& strand) : timer(strand) {}
  PunchToken token{};
  PunchRole role = PunchRole::dialler;  // ours
  std::weak_ptr<ConnState> conn;
  std::vector<UdpAddr> targets;                   // the other side's addresses
  std::vector<std::pair<int, UdpAddr>> found;     // dialler: (socket, address) answered from
  std::size_t tried = 0;                          // dialler: how many of `found` were validated
  bool validating = false;                        // dialler: a path validation is under way
  std::vector<UdpAddr> told;                      // dialler: our addresses in the last call
  bool heard = false;                             // dialler: the other side answered the call or a probe
  int rounds_left = 25;
  asio::steady_timer timer;
};

/// A read or write that can't go on yet, kept on its stream until data, credit or an
/// end comes. `generation` tells a late cancellation from the operation parked now.
struct ParkedRead {
  Stream::Handler handler;
  asio::mutable_buffer into;
  std::uint64_t generation = 0;
};
struct ParkedWrite {
  Stream::Handler handler;
  std::string data;
  std::uint64_t generation = 0;
};

struct StreamState {
  StreamState(std::shared_ptr<ConnState> c, std::int64_t sid, const Strand&) : conn(std::move(c)), id(sid) {}
  std::shared_ptr<ConnState> conn;
  std::int64_t id;
  // Receiving: bytes in order, not yet read; `fin` once the peer's end came.
  std::string inbox;
  std::size_t inbox_pos = 0;
  bool fin_received = false;
  // Sending: chunks stay put until acknowledged (ngtcp2 sends from them again).
  std::deque<std::string> chunks;
  std::uint64_t chunks_base = 0;  // stream offset of chunks.front()
  std::uint64_t written = 0;      // bytes handed in by the writer
  std::uint64_t sent = 0;         // bytes handed to ngtcp2
  std::uint64_t acked = 0;
  bool fin_wanted = false;
  bool fin_sent = false;
  bool blocked = false;           // flow control: wait for more credit
  bool closed = false;            // ngtcp2 forgot the stream
  bool dropped = false;           // no handle left: what arrives is credited, not kept
  boost::system::error_code error;  // set when reset or the connection ended
  // The operation waiting, at most one each way; the generations count the operations
  // started (from the caller's thread: one read and one write at a time).
  std::optional<ParkedRead> parked_read;
  std::optional<ParkedWrite> parked_write;
  std::atomic<std::uint64_t> read_generation{0};
  std::atomic<std::uint64_t> write_generation{0};

  std::uint64_t unacked() const { return written - acked; }
  std::size_t unread() const { return inbox.size() - inbox_pos; }
  bool has_unsent() const { return sent < written || (fin_wanted && !fin_sent); }
};

struct ConnState : std::enable_shared_from_this<ConnState> {
  ConnState(std::shared_ptr<EndpointCore> c, const Strand& strand);
  ~ConnState();

  std::shared_ptr<EndpointCore> core;
  std::atomic<int> handles{0};  // Connection and Stream handles; the last one gone closes
  ngtcp2_conn* conn = nullptr;
  ngtcp2_crypto_conn_ref conn_ref{};
  gnutls_session_t session = nullptr;
  bool server = false;
  int socket_index = 0;  // 0 IPv4, 1 IPv6, kRelayed through `relay`
  std::shared_ptr<RelayPath> relay;  // set for a relayed connection
  NodeId relay_peer{};               // the node id its packets go to and come from
  UdpAddr local;
  UdpAddr remote_addr;
  TlsPeer tls;  // the expected key (dialling) and what the handshake proved

  // Set once the handshake completed, before any handle sees them; read from any thread.
  NodeId peer{};
  std::string alpn;

  bool handshake_done = false;
  bool handshake_failed = false;
  bool dead = false;  // closed or draining: no more streams
  std::string failure;  // why the handshake or the connection failed, for the dialler
  std::vector<std::vector<std::uint8_t>> cids;  // ids this side issued (the endpoint's keys)
  std::string close_packet;                     // resent to a peer that keeps sending

  std::map<std::int64_t, std::shared_ptr<StreamState>> streams;
  std::deque<std::shared_ptr<StreamState>> incoming;  // opened by the peer, not yet accepted
  Wake handshake_wake;
  Wake streams_wake;  // incoming stream, or credit for more local streams, or the end
  Watch<bool> closed_watch{false};  // any thread may wait on it
  asio::steady_timer timer;
  // The expiry the timer waits for, while a wait is pending: a later expiry leaves that
  // wait alone (it looks again when it ends), so a flush re-arms the timer only when
  // something is due sooner.
  ngtcp2_tstamp timer_at = UINT64_MAX;
  bool timer_waiting = false;
  // A flush is posted to the strand and hasn't run yet: reads and writes of one turn of
  // the strand share it, so pieces written back to back share packets.
  bool flush_posted = false;

  mutable std::mutex close_mutex;  // guards close_info (read from any thread)
  std::optional<CloseReason> close_info;

  // The path. A connection made through a relay keeps `relay` for its life: the way
  // back when a direct path it moved onto stops answering.
  ngtcp2_tstamp born_at = 0;
  std::shared_ptr<Punch> punch;      // while one is under way
  bool direct_now = false;           // the current path goes straight to the peer
  bool confirmed = false;            // the handshake is confirmed (a client may move)
  bool fell_back = false;            // dialler: left the direct path; it stays relayed
  bool keep_alive = false;           // pinging while streams are open on a punched path
  ngtcp2_tstamp direct_heard_at = 0; // the last packet that came over a direct path
  Watch<PathInfo> path_watch;        // what `Connection::path` reads (any thread)

  void set_closed(CloseReason why);
  /// Ends the connection: wakes every waiter and fails every stream.
  void fail_everything(const std::string& why);
};

/// A question to a relay's UDP answerer: which address our socket reaches it from.
struct WhereAsk {
  explicit WhereAsk(const Strand& strand) : timer(strand) {}
  NoteId id{};
  UdpAddr to;
  int socket_index = 0;
  std::optional<UdpAddr> seen;
  asio::steady_timer timer;  // the wait for the answer; cancelled when it comes
};

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
 public:
  EndpointCore(Executor ex, QuicOptions options);
  ~EndpointCore();

  Strand strand;
  QuicOptions options;
  NodeId node_id{};
  TlsIdentity identity;
  std::vector<std::unique_ptr<asio::ip::udp::socket>> sockets;  // [0] IPv4, [1] IPv6 (either may be null)
  std::vector<UdpAddr> bound;
  std::array<UdpOffload, 2> offload;  // what each socket's kernel takes
  UdpSendBatch out;                   // the packets of the flush running now
  std::unordered_map<std::string, std::shared_ptr<ConnState>> by_cid;
  std::deque<std::shared_ptr<ConnState>> accepted;
  Wake accept_wake;
  Watch<bool> closed_watch{false};  // any thread may wait on it
  bool closed = false;
  std::vector<std::shared_ptr<WhereAsk>> where_asks;  // waiting for their answer
  std::map<PunchToken, std::shared_ptr<Punch>> punches;
  std::function<std::vector<UdpAddr>()> own_addrs;   // what a call tells of us
  std::array<UdpAddr, 2> socket_local;               // each socket's bound address

  mutable std::mutex outside_mutex;  // guards `outside` (read from any thread)
  std::vector<UdpAddr> outside;      // as the relays' answerers saw us, one per family

  Status open_sockets();
  void start_receiving();
  void close_all();
  /// Lets go of every connection without a word to the peers: for a runtime that ended
  /// before the close could run (connections and the core point at each other).
  void drop_all();

  // On the strand:
  /// Reads one packet; the connection it went to joins `to_flush`.
  void on_packet(int socket_index, const UdpAddr& from, const std::uint8_t* data, std::size_t len,
                 std::vector<std::shared_ptr<ConnState>>& to_flush);
  void add_cid(const std::shared_ptr<ConnState>& conn, const std::uint8_t* cid, std::size_t len);
  void remove_cid(const std::uint8_t* cid, std::size_t len);
  void forget(const std::shared_ptr<ConnState>& conn);
  void send(ConnState& conn, const std::uint8_t* data, std::size_t len, const UdpAddr& to);
  /// Sends the batch's packets (one address) for `conn`, then empties it.
  void send_batch(ConnState& conn, UdpSendBatch& batch);
  std::shared_ptr<ConnState> make_client(const NodeId& peer, const UdpAddr& to, const std::string& alpn,
                                         std::string& error, std::shared_ptr<RelayPath> relay = nullptr);
  /// A note (punch.hpp) that came to socket `index` from `from`.
  void on_note(int index, const UdpAddr& from, const Note& note);
  /// Sends a note from the socket of `to`'s family; dropped when there is none. `hops`
  /// above 0 limits how far it goes (its TTL or hop limit).
  void send_note(const UdpAddr& to, const std::string& note, int hops = 0);
  /// A packet a relay brought from `from`.
  void on_relayed(const std::shared_ptr<RelayPath>& via, const NodeId& from, const std::string& packet);
  /// A call a relay brought from `from` (quic_punch.cpp).
  void on_called(const std::shared_ptr<RelayPath>& via, const NodeId& from, const std::string& payload);
  /// Starts punching for the relayed connection `c` (quic_punch.cpp).
  void punch_start(const std::shared_ptr<ConnState>& c, PunchRole role, const PunchToken& token,
                   const std::vector<UdpAddr>& targets);
  /// Ends the connection's punch, if any; what is learned stays.
  void punch_end(ConnState& c);
  /// Tells every dialler's punch under way of our addresses again when they changed.
  void punch_tell_again();
  /// A probe or a probe's answer came to socket `index` from `from`.
  void punch_heard(int index, const UdpAddr& from, const Note& note);

 private:
  Task<void> receive_loop(int index);
  void accept_new(int socket_index, const UdpAddr& from, const std::uint8_t* data, std::size_t len,
                  const std::shared_ptr<RelayPath>& relay = nullptr, const NodeId* relay_peer = nullptr);
};

// Connection work (quic_conn.cpp), on the strand.
ngtcp2_tstamp quic_now();
/// Feeds one packet that came to `local` from `from` to the connection, then sends what
/// is due and re-arms its timer. With `flush` false the caller flushes later (a batch of
/// packets, then one flush).
void conn_read(const std::shared_ptr<ConnState>& c, const UdpAddr& local, const UdpAddr& from,
               const std::uint8_t* data, std::size_t len, bool flush = true);
/// Sends what is due (stream data, acknowledgements) and re-arms the timer.
void conn_flush(const std::shared_ptr<ConnState>& c);
/// Flushes once the strand has run what is queued on it now (one flush for all of it).
void conn_flush_soon(const std::shared_ptr<ConnState>& c);
/// Goes on with the stream's parked read (data, an end or an error came) or parked
/// write (credit came back, or an error); nothing when none is parked. Never runs the
/// caller's handler inline, never flushes: safe inside ngtcp2's callbacks and flushes.
void stream_readable(StreamState& s);
void stream_writable(StreamState& s);
/// Bytes the peer sent on the stream, in order (`fin`: its end came with them). A read
/// parked with nothing unread before it takes them straight into its buffer; the rest
/// waits in the stream's inbox.
void stream_received(StreamState& s, const std::uint8_t* data, std::size_t len, bool fin);
/// Closes with an application code and reason; the peer is told.
void conn_close(const std::shared_ptr<ConnState>& c, std::uint64_t code, std::string_view reason);
/// Creates the ngtcp2 connection; `hd` set for a server from the client's first packet.
bool conn_create(const std::shared_ptr<ConnState>& c, const ngtcp2_pkt_hd* hd, const ngtcp2_cid& dcid,
                 std::string& error);
/// Resets a stream the application let go of before its end; what it never read is
/// given back to the connection's data window.
void stream_abandon(const std::shared_ptr<StreamState>& s);
/// Gives `n` bytes the application has taken (or will never take) back to the peer as
/// credit: to the stream's window while ngtcp2 still knows the stream, and always to
/// the connection's, which would otherwise shrink for good with every stream that
/// closed before its last bytes were read.
void credit_consumed(ConnState& c, StreamState* s, std::uint64_t n);
/// The slot to hand `co_spawn` for work on `strand` in place of the caller's `outer`.
/// Asio 1.81's co_spawn passes a cancellation on to another executor by posting a raw
/// pointer into the caller's slot storage, which the caller may have reused or freed by
/// the time it runs (an accept cancelled just as it ends crashed that way). The bridge
/// keeps that storage in a signal shared with every posted emission, so a late one finds
/// it alive and, emitted on the strand itself, is passed on at once.
boost::asio::cancellation_slot strand_cancellation(const Strand& strand, boost::asio::cancellation_slot outer);
// The path (quic_punch.cpp), on the strand.
/// Reads the connection's path from ngtcp2 and publishes it when it changed; a move onto a
/// direct path ends the punch.
void conn_path_note(const std::shared_ptr<ConnState>& c);
/// The dialler's validation of a punched address ended.
void conn_path_validated(ConnState& c, const ngtcp2_path* path, bool ok);
/// The dialler on a direct path that stopped answering goes back to its relay. Called
/// after the connection's timer ran.
void conn_path_check(const std::shared_ptr<ConnState>& c);
/// Pings a punched path while streams are open on it, so that a dead path is noticed
/// also by a side that only receives.
void conn_keep_alive_set(ConnState& c);
/// A path as ngtcp2 takes it, pointing into the two addresses it holds.
struct PathAddrs {
  asio::ip::udp::endpoint local, remote;
  ngtcp2_path path{};
  PathAddrs(const UdpAddr& l, const UdpAddr& r) : local(l), remote(r) {
    path.local.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(local.data()));
    path.local.addrlen = ngtcp2_socklen(local.size());
    path.remote.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(remote.data()));
    path.remote.addrlen = ngtcp2_socklen(remote.size());
  }
  PathAddrs(const PathAddrs&) = delete;
  PathAddrs& operator=(const PathAddrs&) = delete;
};
/// An address ngtcp2 hands back.
UdpAddr addr_from(const ngtcp2_addr& a);
/// Makes the `cid` bytes a map key.
inline std::string cid_key(const std::uint8_t* cid, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(cid), len);
}

}  // namespace tovrin::net
