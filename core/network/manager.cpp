// NetworkManager: the endless connect loop and the guarded request operations. Every member
// but the reads of `height` runs on the loop thread.
#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <cctype>
#include <limits>

#include "core/crypto.h"
#include "core/network.h"

namespace zut {

namespace {

// Waits with this token return the error code instead of throwing, so a cancelled timer just ends
// the pause.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Heights are 32-bit on the chain; anything else in a header is treated as missing.
std::optional<int64_t> header_height(const Json& header) {
  // The unsigned case comes first because is_number_integer() is true for it too, and a value
  // beyond int64 would turn negative if read as signed. So 2147483647 is accepted, while
  // 2147483648, -1, 7.0 and "7" give nullopt.
  auto it = header.find("height");
  if (it == header.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  int64_t v = it->get<int64_t>();
  if (v < 0 || v > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return v;
}

// No digest is computed: the leading 64 characters of "hex" stand for the tip, unchecked, and
// shorter text is kept whole. An empty result together with height 0 means that no tip is known.
std::string header_hash(const Json& header) {
  auto it = header.find("hex");
  if (it == header.end() || !it->is_string()) return "";
  return it->get_ref<const std::string&>().substr(0, 64);
}

// Arguments are taken by value because the task is detached: they must live in its own frame after
// _on_address_notify() has returned.
asio::awaitable<void> run_tx_update(std::function<asio::awaitable<void>(std::string, Json)> fn, std::string scripthash,
                                    Json status) {
  try {
    co_await fn(std::move(scripthash), std::move(status));
  } catch (...) {
    // The owner's task reports its own failures; here they end only that task.
  }
}

}  // namespace

const std::vector<ServerEntry>& default_servers(const NetworkParams& network) {
  return is_devnet(network) ? DEVNET_SERVERS : DEFAULT_SERVERS;
}

// Each turn runs one _connect(), which returns when its attempt failed or its connection ended,
// then pauses. The server list must never be empty, as its size is a divisor here and in
// _connect(); an empty argument therefore leaves the old list in place.
asio::awaitable<void> NetworkManager::start(std::vector<ServerEntry> servers) {
  if (!servers.empty()) _servers = std::move(servers);
  _ex = co_await asio::this_coro::executor;
  _running = true;
  asio::steady_timer pause(_ex);
  while (_running) {
    _reached = false;
    co_await _connect();
    if (!_running) break;
    // _on_connected() sets `_reached`, so a server refused for its chain counts as a failure. With
    // two servers the owner is told after the 2nd, 4th and 6th failure in a row.
    if (_reached) {
      _failed_in_row = 0;
    } else if (++_failed_in_row % _servers.size() == 0 && on_unreachable) {
      on_unreachable();
    }
    pause.expires_after(timers.pause);
    // `_sleep` points into this coroutine's frame, so it is set only for the length of the wait
    // that stop() may cancel.
    _sleep = &pause;
    co_await pause.async_wait(use_tuple);
    _sleep = nullptr;
  }
}

asio::awaitable<void> NetworkManager::_connect() {
  const ServerEntry entry = _servers[server_idx % _servers.size()];
  ++server_idx;
  auto c = std::make_shared<ElectrumClient>(_ex, entry.host, entry.port, entry.use_ssl);
  c->timers = timers;
  client = c;
  // The owner hears of the connection only once the server has shown it follows our chain.
  std::optional<Json> version;
  c->on_connected = [&version](const Json& v) { version = v; };
  // A replaced client's late end says nothing about the current connection.
  c->on_disconnected = [this, raw = c.get()] {
    // The client stores this callback, so capturing its own shared_ptr would form a cycle and keep
    // it alive. The raw pointer is only compared.
    if (client.get() == raw) _on_disconnected();
  };
  c->on_header = [this](const Json& header) { _on_header(header); };
  c->on_address = [this](const Json& sh, const Json& status) { _on_address_notify(sh, status); };

  const bool opened = co_await c->connect();
  // The callback refers to the local `version`, so it is removed before this frame can go away.
  c->on_connected = nullptr;
  if (!opened) co_return;

  std::optional<std::string> refusal;
  try {
    refusal = co_await other_chain_refusal(*c, active_network().genesis);
  } catch (const std::exception&) {
    co_return;  // the connection ended; its client has reported it
  }
  if (refusal) {
    co_await _drop(c, *refusal);
    co_return;
  }
  _on_connected(version.value_or(Json()));

  std::string failure;
  try {
    auto tip = co_await c->subscribe_headers();
    if (tip && tip->is_object() && !tip->empty()) {
      // Unlike in _on_header(), a missing or out-of-range height resets the value to 0, and
      // following then rests on the hash alone. A standard exception from on_tip or on_following
      // also lands in the handler below and ends the connection.
      height = header_height(*tip).value_or(0);
      tip_hash = header_hash(*tip);
      if (on_tip && height > 0) on_tip(height);
      if (on_following && (height > 0 || !tip_hash.empty())) on_following();
    }
  } catch (const std::exception& e) {
    // Only the text is kept here, since C++ does not allow co_await inside a handler.
    failure = failure_kind(e) + ": " + e.what();
  }
  if (!failure.empty()) {
    // A connection that cannot follow the tip is useless: end it, report it once with the
    // cause, and let the loop go on to the next entry.
    co_await _drop(c, failure);
    co_return;
  }

  // A lost connection is noticed at the next wake-up, up to `timers.poll` later (1 s by default),
  // while stop() cancels the timer and so ends the wait at once.
  asio::steady_timer poll(_ex);
  while (c->connected() && _running) {
    poll.expires_after(timers.poll);
    _sleep = &poll;
    co_await poll.async_wait(use_tuple);
    _sleep = nullptr;
  }
}

// When the client is already disconnected, its own callback has reported the end and nothing is
// left to do. Otherwise that callback is removed before disconnect(), and the reason is written
// afterwards so that the single report carries it.
asio::awaitable<void> NetworkManager::_drop(std::shared_ptr<ElectrumClient> c, std::string reason) {
  if (!c->connected()) co_return;
  c->on_disconnected = nullptr;
  co_await c->disconnect();
  c->last_disconnect_reason = std::move(reason);
  if (client == c) _on_disconnected();
}

asio::awaitable<std::optional<std::string>> other_chain_refusal(ElectrumClient& client, const std::string& genesis) {
  std::optional<Json> features;
  try {
    features = co_await client.get_server_info();
  } catch (const ConnectionError&) {
    throw;
  } catch (const Error&) {
    co_return std::nullopt;  // an error reply or a time-out: the server does not say
  }
  if (!features || !features->is_object()) co_return std::nullopt;
  auto it = features->find("genesis_hash");
  if (it == features->end() || !it->is_string()) co_return std::nullopt;
  std::string theirs = it->get<std::string>();
  std::string lower = theirs;
  // The comparison uses a lower-case copy, so `genesis` must be lower-case too; the refusal quotes
  // the server's own spelling.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
  if (lower == genesis) co_return std::nullopt;
  co_return "server is on another chain (genesis " + theirs.substr(0, 16) + "…)";
}

asio::awaitable<void> NetworkManager::stop() {
  _running = false;
  if (_sleep) _sleep->cancel();
  if (auto c = client) co_await c->disconnect();
}

// Callers hold the returned pointer across their wait, so a request keeps its client even if
// _connect() replaces `client` meanwhile. The callers are coroutines, so the throw surfaces when
// they are awaited.
std::shared_ptr<ElectrumClient> NetworkManager::_live_client() const {
  if (!client || !client->connected()) throw ConnectionError("Not connected");
  return client;
}

asio::awaitable<Balance> NetworkManager::get_balance(std::string sh) {
  auto c = _live_client();
  co_return parse_balance(co_await c->get_address_balance(std::move(sh)));
}

asio::awaitable<std::vector<UnspentEntry>> NetworkManager::get_utxos(std::string sh) {
  auto c = _live_client();
  co_return parse_unspent(co_await c->get_address_utxos(std::move(sh)));
}

asio::awaitable<std::vector<HistoryEntry>> NetworkManager::get_history(std::string sh, size_t max_entries) {
  auto c = _live_client();
  co_return parse_history(co_await c->get_address_history(std::move(sh)), max_entries);
}

asio::awaitable<std::string> NetworkManager::get_transaction_hex(std::string txid) {
  auto c = _live_client();
  const bool verbose = false;
  co_return parse_raw_tx_reply(co_await c->get_transaction(std::move(txid), verbose));
}

asio::awaitable<std::optional<Json>> NetworkManager::get_transaction(std::string txid, bool verbose) {
  auto c = _live_client();
  co_return co_await c->get_transaction(std::move(txid), verbose);
}

asio::awaitable<std::string> NetworkManager::get_block_header(int64_t height) {
  auto c = _live_client();
  co_return parse_header_reply(co_await c->get_block_header(height));
}

asio::awaitable<std::optional<Json>> NetworkManager::broadcast(std::string tx_hex) {
  auto c = _live_client();
  co_return co_await c->broadcast_transaction(std::move(tx_hex));
}

asio::awaitable<std::optional<Json>> NetworkManager::subscribe_scripthash(std::string sh) {
  if (!client || !client->connected()) co_return std::nullopt;
  auto c = client;
  co_return co_await c->subscribe_address(std::move(sh));
}

void NetworkManager::_on_connected(const Json& version) {
  _reached = true;
  if (on_connected) on_connected(version);
}

void NetworkManager::_on_disconnected() {
  if (on_disconnected) on_disconnected(client ? client->last_disconnect_reason : std::string());
}

void NetworkManager::_on_header(const Json& header) {
  if (!header.is_object()) return;  // not a header at all
  // A header without a usable height leaves the old one in place, and on_new_block then receives
  // that old value.
  if (auto h = header_height(header)) height = *h;
  tip_hash = header_hash(header);
  if (on_new_block) on_new_block(height);
}

void NetworkManager::_on_address_notify(const Json& scripthash, const Json& status) {
  if (!on_tx_update || !scripthash.is_string()) return;
  // The handler covers only a failure to start the task; run_tx_update() absorbs what the task
  // throws later.
  try {
    asio::co_spawn(_ex, run_tx_update(on_tx_update, scripthash.get<std::string>(), status), asio::detached);
  } catch (const std::exception&) {
  }
}

// Trimming precedes the length test, so 64 digits followed by a line feed pass. All-blank text
// returns early, having no last non-blank character to measure to.
std::optional<std::string> accepted_txid(const std::optional<Json>& result) {
  if (!result || !result->is_string()) return std::nullopt;
  const std::string& text = result->get_ref<const std::string&>();
  const char* blank = " \t\n\r\f\v";
  const size_t first = text.find_first_not_of(blank);
  if (first == std::string::npos) return std::nullopt;
  std::string trimmed = text.substr(first, text.find_last_not_of(blank) - first + 1);
  if (!is_hex(trimmed, 64)) return std::nullopt;
  return trimmed;
}

}  // namespace zut
