// Server connection: scripthashes, the Electrum client and the network manager.
//
// Everything but script_to_scripthash runs on the one loop thread (an asio::io_context run by
// one std::thread); only NetworkManager::height may be read from other threads.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/common.h"
#include "core/crypto.h"
#include "core/network/protocol.h"
#include "core/network/replies.h"
#include "core/settings.h"

namespace zut {

// The server's key for an output script: SHA-256 of the script, bytes reversed, lower-case hex.
std::string script_to_scripthash(ByteView script);

// An event loop that can destroy its pending tasks on demand (shutdown), so that tasks
// suspended when it stopped go while the objects they use still exist.
struct EventLoop : asio::io_context {
  using asio::io_context::shutdown;
};

// The long timers of a connection. The program keeps the defaults; tests scale them down
// (a test seam), so no test sleeps for real minutes.
struct NetTimers {
  std::chrono::milliseconds connect{10'000};  // open: resolve, TCP, TLS
  std::chrono::milliseconds request{15'000};  // wait for one reply
  std::chrono::milliseconds silence{60'000};  // wait for one line
  std::chrono::milliseconds ping{25'000};     // keep-alive period
  std::chrono::milliseconds poll{1'000};      // manager's liveness poll
  std::chrono::milliseconds pause{5'000};     // manager's pause between attempts
};

struct ServerEntry {
  std::string host;
  uint16_t port = 0;
  bool use_ssl = false;
};

// The main network's built-in servers, tried in turn by NetworkManager::start when it is given
// no list.
inline const std::vector<ServerEntry> DEFAULT_SERVERS = {
    {settings::MAIN_SERVER_HOST, settings::SERVER_PORT, false},
    {settings::LOCAL_SERVER_HOST, settings::SERVER_PORT, false},
};
// The local network's chain exists only on this machine: its one server is zut-devnet's.
inline const std::vector<ServerEntry> DEVNET_SERVERS = {
    {settings::LOCAL_SERVER_HOST, settings::SERVER_PORT, false},
};
// The built-in servers of `network`.
const std::vector<ServerEntry>& default_servers(const NetworkParams& network = active_network());

// One connection to one Electrum server (protocol 1.4, newline-delimited JSON-RPC, optionally
// in TLS). Serves a single connection; hold it in a std::shared_ptr, its tasks keep it alive.
// All members run on the loop thread.
class ElectrumClient : public std::enable_shared_from_this<ElectrumClient> {
 public:
  // Longest line accepted from the server, in bytes before its line feed.
  static constexpr size_t STREAM_LIMIT = 33'554'432;
  static constexpr const char* CLIENT_NAME = "ZUT-Wallet/3.3";
  static constexpr const char* PROTOCOL_VERSION = "1.4";

  ElectrumClient(asio::any_io_executor ex, std::string host, uint16_t port, bool use_ssl = false);
  ~ElectrumClient();
  ElectrumClient(const ElectrumClient&) = delete;
  ElectrumClient& operator=(const ElectrumClient&) = delete;

  const std::string host;
  const uint16_t port;
  const bool use_ssl;
  // Reason text of the last end of the receive loop.
  std::string last_disconnect_reason;
  NetTimers timers;
  // Test seam: one more trusted certificate authority (PEM); empty in the program.
  std::string extra_ca_pem;

  // Set by the owner before connect; each may be empty. Called on the loop thread.
  std::function<void(const Json& version)> on_connected;
  std::function<void()> on_disconnected;
  std::function<void(const Json& header)> on_header;
  std::function<void(const Json& scripthash, const Json& status)> on_address;

  bool connected() const { return _connected; }

  // Opens the stream (10 s limit, TLS when use_ssl) and performs the version handshake.
  // True on success; false on any failure, never an error.
  asio::awaitable<bool> connect();

  // Sends one request and waits up to 15 s for its reply. Returns the reply's "result"
  // (nullopt when the reply has none). Fails with ConnectionError "Not connected",
  // TimeoutError "Timeout for {method}", Error carrying the rendered "error" member, or the
  // stream's write failure. Params must be an array (InvalidValue otherwise).
  asio::awaitable<std::optional<Json>> send(std::string method, Json params = Json::array());

  // Ends the connection: clears the flag, stops the keep-alive and the receive task, closes
  // the stream, then calls on_disconnected.
  asio::awaitable<void> disconnect();

  asio::awaitable<std::optional<Json>> get_server_info();
  asio::awaitable<std::optional<Json>> get_block_header(int64_t height);
  asio::awaitable<std::optional<Json>> get_block_headers(int64_t start, int64_t count);
  asio::awaitable<std::optional<Json>> subscribe_headers();
  asio::awaitable<std::optional<Json>> subscribe_address(std::string scripthash);
  asio::awaitable<std::optional<Json>> get_address_history(std::string scripthash);
  asio::awaitable<std::optional<Json>> get_address_balance(std::string scripthash);
  asio::awaitable<std::optional<Json>> get_address_utxos(std::string scripthash);
  asio::awaitable<std::optional<Json>> get_transaction(std::string txid, bool verbose = false);
  asio::awaitable<std::optional<Json>> broadcast_transaction(std::string tx_hex);
  asio::awaitable<std::optional<Json>> estimate_fee(int64_t blocks = 6);
  // Never fails: any failure yields an empty object.
  asio::awaitable<std::optional<Json>> get_mempool_info();

 private:
  struct Stream;
  struct OpenState;

  asio::awaitable<void> _open(std::shared_ptr<OpenState> st);
  asio::awaitable<void> _recv_loop();
  asio::awaitable<std::optional<std::string_view>> _read_line();
  asio::awaitable<void> _watchdog();
  asio::awaitable<void> _ping_loop();
  asio::awaitable<void> _write(std::string line);
  asio::awaitable<void> _write_loop();
  void _close_stream();

  asio::any_io_executor _ex;
  std::unique_ptr<Stream> _stream;
  proto::LineFramer _framer{STREAM_LIMIT};
  proto::Dispatcher _pending;
  uint64_t _id = 0;
  bool _connected = false;
  bool _opened = false;

  // Receive task: a deadline per line, enforced by a watchdog that cancels the read.
  bool _recv_running = false;
  bool _in_read = false;
  bool _eof = false;
  bool _timed_out = false;
  bool _cancelled = false;
  std::chrono::steady_clock::time_point _deadline{};
  asio::steady_timer _watch_timer;
  asio::steady_timer _recv_done;  // cancelled when the receive task has reported

  asio::steady_timer _ping_timer;

  // Writes are queued and flushed by one writer task; callers wait only while more than
  // HIGH_WATER bytes are unsent (the stream's flow control).
  std::string _out, _wbuf;
  bool _writing = false;
  std::error_code _write_error;
  int _drain_waiters = 0;
  asio::steady_timer _drain;
};

// Asks the server for its features after the handshake. Returns the refusal text when it names
// a genesis block other than `genesis`; absent when it names ours or says nothing usable (no such
// method, no genesis_hash, an error or a time-out). Fails only when the connection ends.
[[nodiscard]] asio::awaitable<std::optional<std::string>> other_chain_refusal(ElectrumClient& client,
                                                                              const std::string& genesis);

// Keeps one server connection alive, follows the chain tip and offers guarded requests.
// Runs on the loop thread; must outlive the loop's tasks. `height` may be read anywhere.
class NetworkManager {
 public:
  NetworkManager() = default;
  NetworkManager(const NetworkManager&) = delete;
  NetworkManager& operator=(const NetworkManager&) = delete;

  std::shared_ptr<ElectrumClient> client;  // current or last attempt
  size_t server_idx = 0;                   // attempts made
  std::atomic<int64_t> height{0};          // chain tip; 0 until known, kept across losses
  std::string tip_hash;                    // first 64 hex digits of the last tip header
  NetTimers timers;                        // handed to every client

  std::function<void(const Json& version)> on_connected;
  std::function<void(const std::string& reason)> on_disconnected;
  std::function<void(int64_t height)> on_new_block;
  // The tip the header subscription answers with, once per connection.
  std::function<void(int64_t height)> on_tip;
  // The connection follows a known tip: its header subscription answered with one.
  std::function<void()> on_following;
  // Every server of the list failed in a row (once per such pass); the loop keeps trying.
  std::function<void()> on_unreachable;
  // Started as a separate task per scripthash notification; never awaited.
  std::function<asio::awaitable<void>(std::string scripthash, Json status)> on_tx_update;

  // The connect loop: runs until stop(). An empty list keeps the active network's built-in
  // servers (default_servers).
  asio::awaitable<void> start(std::vector<ServerEntry> servers = {});
  asio::awaitable<void> stop();

  const std::vector<ServerEntry>& servers() const { return _servers; }
  // Whether a connection is up and its header subscription gave a tip: what a flow that needs
  // the server waits for.
  bool follows_tip() const { return client && client->connected() && (height > 0 || !tip_hash.empty()); }

  // Each fails with ConnectionError "Not connected" when there is no connected client;
  // the client's own failures pass through unchanged. The typed ones read their reply through
  // core/network/replies.h and fail with its BadReply on a wrong shape.
  asio::awaitable<Balance> get_balance(std::string scripthash);
  asio::awaitable<std::vector<UnspentEntry>> get_utxos(std::string scripthash);
  // The first `max_entries` entries of the history; the rest of the reply is never read.
  asio::awaitable<std::vector<HistoryEntry>> get_history(std::string scripthash,
                                                         size_t max_entries = std::numeric_limits<size_t>::max());
  // The raw transaction as the server sent it: hex text, not yet checked against the txid.
  asio::awaitable<std::string> get_transaction_hex(std::string txid);
  // The server's decoding of a transaction (verbose); only the coinbase test reads it.
  asio::awaitable<std::optional<Json>> get_transaction(std::string txid, bool verbose = true);
  // The block header at `height` as hex text, unchecked.
  asio::awaitable<std::string> get_block_header(int64_t height);
  asio::awaitable<std::optional<Json>> broadcast(std::string tx_hex);
  // Returns nullopt and sends nothing when not connected.
  asio::awaitable<std::optional<Json>> subscribe_scripthash(std::string scripthash);

 private:
  asio::awaitable<void> _connect();
  // Ends an attempt's connection and reports it once, with `reason`.
  asio::awaitable<void> _drop(std::shared_ptr<ElectrumClient> c, std::string reason);
  std::shared_ptr<ElectrumClient> _live_client() const;
  void _on_connected(const Json& version);
  void _on_disconnected();
  void _on_header(const Json& header);
  void _on_address_notify(const Json& scripthash, const Json& status);

  std::vector<ServerEntry> _servers = default_servers();
  bool _running = false;
  asio::any_io_executor _ex;
  asio::steady_timer* _sleep = nullptr;  // the loop's current pause or poll, for stop()
  bool _reached = false;                 // the current attempt got as far as on_connected
  size_t _failed_in_row = 0;             // attempts since the last one that connected
};

// A broadcast's result as a transaction id: text whose white-space-trimmed form is exactly 64
// hex digits (letter case kept); otherwise nullopt, and the caller uses its own id.
[[nodiscard]] std::optional<std::string> accepted_txid(const std::optional<Json>& result);

// "{kind}: {message}" names of failures, as the receive loop reports them.
std::string failure_kind(const std::exception& e);

}  // namespace zut
