#include "devnet/server.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include "core/crypto.h"
#include "core/network.h"
#include "devnet/server_impl.h"

namespace zut::devnet {

RpcError bad_params(const std::string& what) { return {INVALID_PARAMS, "invalid params: " + what}; }

// Text from a client is valid UTF-8 once parsed, but a reply must never fail to be written.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

Json error_reply(const Json& id, int code, const std::string& message) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

std::string with_separators(uint64_t n) {
  std::string s = std::to_string(n);
  for (size_t i = s.size(); i > 3; i -= 3) s.insert(i - 3, ",");
  return s;
}

const Json& arg(const Json& params, size_t i) {
  static const Json NONE;
  return params.is_array() && params.size() > i ? params[i] : NONE;
}

std::string text_arg(const Json& params, size_t i, const char* name) {
  const Json& v = arg(params, i);
  if (!v.is_string()) throw bad_params(std::string(name) + " must be text");
  return v.get<std::string>();
}

// A whole number; `fallback` when absent (null), an error when absent without one.
int64_t int_arg(const Json& params, size_t i, const char* name, std::optional<int64_t> fallback, int64_t lo,
                int64_t hi) {
  const Json& v = arg(params, i);
  if (v.is_null()) {
    if (!fallback) throw bad_params(std::string(name) + " is missing");
    return *fallback;
  }
  if (!v.is_number_integer()) throw bad_params(std::string(name) + " must be a whole number");
  // Unsigned JSON numbers past int64 are past every bound here.
  const bool huge = v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(hi);
  if (huge || v.get<int64_t>() < lo || v.get<int64_t>() > hi)
    throw bad_params(std::string(name) + " must be " + std::to_string(lo) + " to " + std::to_string(hi));
  return v.get<int64_t>();
}

bool bool_arg(const Json& params, size_t i, const char* name) {
  const Json& v = arg(params, i);
  if (v.is_null()) return false;
  if (!v.is_boolean()) throw bad_params(std::string(name) + " must be true or false");
  return v.get<bool>();
}

std::string scripthash_arg(const Json& params) {
  std::string sh = text_arg(params, 0, "scripthash");
  if (!is_hex(sh, 64)) throw bad_params("scripthash must be 64 hex digits");
  return sh;
}

// A txid as the chain keys it (lower-case display order).
std::string txid_arg(const Json& params, size_t i) {
  std::string txid = text_arg(params, i, "tx_hash");
  if (!is_hex(txid, 64)) throw bad_params("tx_hash must be 64 hex digits");
  std::transform(txid.begin(), txid.end(), txid.begin(), [](unsigned char c) { return std::tolower(c); });
  return txid;
}

// Coins as a JSON number or decimal text, in base units; refuses what is not a positive amount.
int64_t coins_arg(const Json& v) {
  const auto refuse = [] { return bad_params("coins must be a positive amount up to 21,000,000"); };
  if (v.is_string()) {
    auto units = parse_amount(v.get<std::string>());
    if (!units || *units <= 0 || *units > MAX_MONEY) throw refuse();
    return *units;
  }
  // A JSON number of coins: this is the devnet's own faucet, not a payment.
  if (!v.is_number()) throw refuse();
  const double coins = v.get<double>();
  if (!std::isfinite(coins) || coins <= 0 || coins > static_cast<double>(MAX_MONEY / COIN)) throw refuse();
  return std::llround(coins * static_cast<double>(COIN));
}

Bytes address_arg(const std::string& address) {
  try {
    return address_to_script(address, ZUT_DEVNET);
  } catch (const InvalidValue& e) {
    throw RpcError{INVALID_PARAMS, e.what()};
  }
}

// A checkpoint height: 0 for none, else at least `height` and at most the tip.
int64_t cp_height_arg(const Json& params, size_t i, int64_t height, int tip) {
  const Json& v = arg(params, i);
  if (v.is_null()) return 0;
  if (!v.is_number_integer()) throw bad_params("cp_height must be a whole number");
  if (v.is_number_unsigned() ? v.get<uint64_t>() > static_cast<uint64_t>(tip) : v.get<int64_t>() > tip)
    throw bad_params("cp_height " + v.dump() + " is above the tip " + std::to_string(tip));
  const int64_t cp = v.get<int64_t>();
  if (cp < 0) throw bad_params("cp_height must not be negative");
  if (cp != 0 && cp < height)
    throw bad_params("cp_height " + std::to_string(cp) + " is below the height " + std::to_string(height));
  return cp;
}

// Parameters by position or by name, as a list in the method's order (null where absent).
Json positional(const std::vector<std::string_view>& names, const Json& params) {
  if (params.is_null()) return Json::array();
  if (params.is_array()) {
    if (params.size() > names.size())
      throw bad_params("at most " + std::to_string(names.size()) + " parameters, not " + std::to_string(params.size()));
    return params;
  }
  if (!params.is_object()) throw bad_params("params must be a list or an object");
  Json list(Json::value_t::array);
  for (size_t i = 0; i < names.size(); ++i) list.push_back(nullptr);
  for (const auto& [key, value] : params.items()) {
    auto at = std::find(names.begin(), names.end(), key);
    if (at == names.end()) throw bad_params("no parameter named " + key);
    list[static_cast<size_t>(at - names.begin())] = value;
  }
  return list;
}

// JSON-RPC 2.0: an object without an "id" is a notification and gets no reply; a batch (a list)
// gets the list of its replies, in order, or nothing when it held only notifications.
bool is_notification(const Json& request) {
  return request.is_object() && !request.contains("id") && request.contains("method") && request["method"].is_string();
}

// Hashes go out in display order (byte-reversed), as Electrum servers write them.
std::string display_hex(ByteView internal_order) {
  Bytes b(internal_order.rbegin(), internal_order.rend());
  return to_hex(b);
}

Json display_list(const std::vector<Bytes>& hashes) {
  Json out = Json::array();
  for (const auto& h : hashes) out.push_back(display_hex(h));
  return out;
}

// A protocol version as numbers ("1.4.2" -> 1, 4, 2); nothing when it is not one.
std::optional<std::vector<int>> version_numbers(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  std::vector<int> out;
  std::istringstream in(v.get<std::string>());
  for (std::string part; std::getline(in, part, '.');) {
    if (part.empty() || part.size() > 4 || part.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    out.push_back(std::stoi(part));
  }
  if (out.empty()) return std::nullopt;
  while (out.size() > 1 && out.back() == 0) out.pop_back();  // "1.4.0" is "1.4"
  return out;
}

// Whether the client's protocol_version (a version, or [min, max]; absent: 1.4) takes in 1.4.
bool speaks_protocol_1_4(const Json& asked) {
  const std::vector<int> ours = {1, 4};
  if (asked.is_null()) return true;
  if (auto v = version_numbers(asked)) return *v == ours;
  if (!asked.is_array() || asked.size() != 2) return false;
  const auto min = version_numbers(asked[0]), max = version_numbers(asked[1]);
  return min && max && *min <= ours && ours <= *max;
}

std::string version_range_text(const Json& asked) {
  return asked.is_null() ? "1.4" : printable(asked.is_string() ? asked.get<std::string>() : asked.dump());
}

Server::Server(asio::io_context& io, Chain& chain, ServerOptions options, ServerLimits limits)
    : _impl(std::make_unique<Impl>(io, chain, std::move(options), limits)) {
  Impl& m = *_impl;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), m.opt.port);
  m.acceptor.open(ep.protocol());
  m.acceptor.set_option(tcp::acceptor::reuse_address(true));
  m.acceptor.bind(ep);
  m.acceptor.listen();
  asio::co_spawn(io, m.accept_loop(), asio::detached);
  asio::co_spawn(io, m.idle_sweep(), asio::detached);
  if (m.opt.block_interval > 0) asio::co_spawn(io, m.block_timer(), asio::detached);
}

Server::~Server() = default;

uint16_t Server::port() const { return _impl->acceptor.local_endpoint().port(); }

Json Server::handle_request(const Json& request) { return _impl->handle(nullptr, request); }

std::optional<std::string> Server::handle_line(std::string_view line) { return _impl->handle_line(nullptr, line); }

ServerStats Server::stats() const {
  ServerStats st;
  st.connections = _impl->sessions.size();
  st.lines = _impl->lines;
  st.read_buffers = _impl->read_buffers;
  st.subscriptions = _impl->subscriptions;
  for (const auto& s : _impl->sessions) {
    st.paused += s->paused;
    st.largest_output = std::max(st.largest_output, s->backlog());
  }
  return st;
}

void Server::save_state() const { _impl->save_state(); }

Chain load_state(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw InvalidValue("Cannot read the state file " + path);
  std::stringstream ss;
  ss << f.rdbuf();
  try {
    auto parsed = proto::parse_json(ss.str());
    if (!parsed) throw InvalidValue("not JSON");
    return Chain::from_state(*parsed);
  } catch (const InvalidValue& e) {
    throw InvalidValue("Bad state file " + path + ": " + e.what());
  }
}

}  // namespace zut::devnet
