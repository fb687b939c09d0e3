/*
 * Turns one line of request text into the text of its reply. handle_line parses the line, takes a
 * batch apart and gives each request to handle, which finds the method in a static table, puts the
 * parameters in positional order and runs the entry's lambda. Lambdas report failure by throwing,
 * and handle makes an error reply of it. Those that alter the chain set the shared flag `changed`,
 * from which handle posts a single publish() to the io context. The session pointer can be null,
 * so lambdas that touch the session test it first.
 */
#include "devnet/server_impl.h"

#include <asio/post.hpp>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zut::devnet {

// ---- Methods -------------------------------------------------------------------------------

const std::map<std::string, Server::Impl::Method, std::less<>>& Server::Impl::methods() {
  using S = Session*;
  using P = const Json&;
  // Built on the first call and shared from then on. Each entry pairs its parameter names with a
  // lambda, and the lambda reads parameters by index, so the order of the names must match those
  // indices: for devnet.fund, "address" is 0 and "coins" is 1.
  static const std::map<std::string, Method, std::less<>> table = {
      {"server.version",
       {{"client_name", "protocol_version"},
        [](Impl&, S s, P p) -> Json {
          // The flag is set only after a version was agreed, so this refuses a second handshake
          // and not a first one that failed.
          if (s && s->versioned) throw RpcError{BAD_REQUEST, "server.version already sent"};
          const std::string asked = version_range_text(arg(p, 1));
          // read_loop looks at end_after_reply once it has written this error, then ends the
          // session, so lines already buffered behind this one are not handled.
          if (!speaks_protocol_1_4(arg(p, 1))) {
            // Protocol 1.4: no common version, an error and the end of the connection.
            if (s) s->end_after_reply = true;
            throw RpcError{BAD_REQUEST, "unsupported protocol version: " + asked};
          }
          if (s) s->versioned = true;
          return Json::array({SERVER_NAME, "1.4"});
        }}},
      {"server.features",
       {{},
        [](Impl&, S, P) -> Json {
          return {{"genesis_hash", ZUT_DEVNET.genesis},
                  {"hosts", Json::object()},
                  {"protocol_min", "1.4"},
                  {"protocol_max", "1.4"},
                  {"server_version", SERVER_NAME},
                  {"hash_function", "sha256"},
                  {"pruning", nullptr}};
        }}},
      {"server.ping", {{}, [](Impl&, S, P) -> Json { return nullptr; }}},
      {"server.banner", {{}, [](Impl&, S, P) -> Json { return "ZUT local network (zut-devnet)"; }}},
      {"server.donation_address", {{}, [](Impl&, S, P) -> Json { return ""; }}},
      {"server.peers.subscribe", {{}, [](Impl&, S, P) -> Json { return Json::array(); }}},
      {"blockchain.relayfee", {{}, [](Impl&, S, P) -> Json { return 0.00001; }}},
      {"blockchain.estimatefee", {{"number", "mode"}, [](Impl&, S, P) -> Json { return 0.001; }}},
      {"mempool.get_fee_histogram", {{}, [](Impl&, S, P) -> Json { return Json::array(); }}},
      {"blockchain.headers.subscribe",
       {{},
        [](Impl& m, S s, P) -> Json {
          if (s) s->headers = true;
          return m.tip_header();
        }}},
      {"blockchain.block.header", {{"height", "cp_height"}, [](Impl& m, S, P p) { return m.block_header(p); }}},
      {"blockchain.block.headers",
       {{"start_height", "count", "cp_height"}, [](Impl& m, S, P p) { return m.block_headers(p); }}},
      {"blockchain.scripthash.get_balance",
       {{"scripthash"}, [](Impl& m, S, P p) { return m.chain.balance(scripthash_arg(p)); }}},
      {"blockchain.scripthash.listunspent",
       {{"scripthash"}, [](Impl& m, S, P p) { return m.chain.listunspent(scripthash_arg(p)); }}},
      {"blockchain.scripthash.get_history",
       {{"scripthash"}, [](Impl& m, S, P p) { return m.chain.history(scripthash_arg(p)); }}},
      {"blockchain.scripthash.get_mempool",
       {{"scripthash"},
        [](Impl& m, S, P p) -> Json {
          Json out = Json::array();
          // The history holds confirmed and unconfirmed rows together. In the Electrum protocol an
          // unconfirmed transaction has height 0, or -1 when it spends an unconfirmed output, so a
          // row at height 120 is left out and those two are kept.
          for (const auto& row : m.chain.history(scripthash_arg(p)))
            if (row["height"].get<int>() <= 0) out.push_back(row);
          return out;
        }}},
      {"blockchain.scripthash.subscribe", {{"scripthash"}, [](Impl& m, S s, P p) { return m.subscribe(s, p); }}},
      {"blockchain.scripthash.unsubscribe",
       {{"scripthash"},
        [](Impl& m, S s, P p) -> Json {
          const std::string sh = scripthash_arg(p);
          // The server-wide count goes down only when something was erased. release() later
          // subtracts the size of the session's set, so lowering it for an unknown scripthash
          // would make the two disagree.
          if (!s || s->subscriptions.erase(sh) == 0) return false;
          --m.subscriptions;
          return true;
        }}},
      {"blockchain.transaction.get",
       {{"tx_hash", "verbose"},
        [](Impl& m, S, P p) -> Json {
          const std::string txid = txid_arg(p, 0);
          auto tx = m.chain.transaction(txid, bool_arg(p, 1, "verbose"));
          if (!tx) throw RpcError{2, "No such mempool or blockchain transaction"};
          return *tx;
        }}},
      {"blockchain.transaction.broadcast",
       {{"raw_tx"},
        [](Impl& m, S, P p) -> Json {
          const std::string hex = text_arg(p, 0, "raw transaction");
          // Two digits make a byte, so an odd length such as "abc" is refused here, before
          // from_hex sees it.
          if (hex.empty() || hex.size() % 2 != 0 || !is_hex(hex, hex.size()))
            throw RpcError{-22, "TX decode failed (not hex)"};
          try {
            // A refused transaction leaves `changed` unset, so nothing is published for it, and
            // the refusal's own code goes to the client instead of the general one handle would
            // use.
            std::string txid = m.chain.accept(from_hex(hex));
            m.changed = true;
            return txid;
          } catch (const Refusal& r) {
            throw RpcError{r.code, r.what()};
          }
        }}},
      {"blockchain.transaction.get_merkle",
       {{"tx_hash", "height"}, [](Impl& m, S, P p) { return m.transaction_merkle(p); }}},
      {"blockchain.transaction.id_from_pos",
       {{"height", "tx_pos", "merkle"}, [](Impl& m, S, P p) { return m.id_from_pos(p); }}},
      {"devnet.mine",
       {{"count", "address"},
        [](Impl& m, S, P p) -> Json {
          const int n = static_cast<int>(int_arg(p, 0, "block count", 1, 1, 1000));
          Bytes script;
          if (!arg(p, 1).is_null()) script = address_arg(text_arg(p, 1, "address"));
          // Set before the call, unlike in devnet.fund: handle tests the flag after its catch
          // blocks too, so a publish is still posted if mine throws.
          m.changed = true;
          return m.chain.mine(n, script);
        }}},
      {"devnet.fund",
       {{"address", "coins"},
        [](Impl& m, S, P p) -> Json {
          Bytes script = address_arg(text_arg(p, 0, "address"));
          const int64_t value = coins_arg(arg(p, 1));
          // Only errors from fund are translated here; those of the address and coins arguments go
          // straight to handle.
          try {
            auto [txid, vout] = m.chain.fund(script, value);
            m.changed = true;
            return {{"txid", txid}, {"vout", vout}, {"value", value}, {"height", m.chain.tip()}};
          } catch (const InvalidValue& e) {
            throw RpcError{INTERNAL_ERROR, e.what()};
          }
        }}},
      {"devnet.reorg",
       {{"depth"},
        [](Impl& m, S, P p) -> Json {
          // Only blocks above the base height can be dropped. With a base of 100 and a tip of 103
          // the depth may be at most 3; with no mined blocks the range would be empty, hence the
          // check before int_arg.
          const int mined = m.chain.tip() - m.chain.base_height();
          if (mined < 1) throw RpcError{INTERNAL_ERROR, "No mined blocks to drop"};
          const int depth = static_cast<int>(int_arg(p, 0, "depth", 1, 1, mined));
          m.changed = true;
          return m.chain.reorg(depth);
        }}},
  };
  return table;
}

// One request object's reply; the caller drops it for a notification.
Json Server::Impl::handle(Session* s, const Json& request) {
  if (!request.is_object()) return error_reply(nullptr, INVALID_REQUEST, "invalid request: not an object");
  Json id = nullptr;
  if (auto it = request.find("id"); it != request.end()) {
    // The id is settled before the method is looked at, so later errors can carry it, while a
    // request with an unusable id is answered with null.
    if (!it->is_string() && !it->is_number() && !it->is_null())
      return error_reply(nullptr, INVALID_REQUEST, "invalid request: id must be a number, text or null");
    id = *it;
  }
  auto method = request.find("method");
  if (method == request.end() || !method->is_string())
    return error_reply(id, INVALID_REQUEST, "invalid request: no method");
  Json reply = {{"jsonrpc", "2.0"}, {"id", id}};
  const auto& table = methods();
  auto entry = table.find(method->get_ref<const std::string&>());
  // The flag belongs to the server, not to the request. Left over from an earlier request, it
  // would make a plain read post a publish.
  changed = false;
  try {
    if (entry == table.end()) throw RpcError{METHOD_NOT_FOUND, "unknown method " + method->get<std::string>()};
    const auto params = request.find("params");
    // The right side of an assignment is evaluated first, so when the method throws, "result" has
    // not been created and the reply holds "error" alone, as JSON-RPC requires.
    reply["result"] = entry->second.run(*this, s,
                                        positional(entry->second.params, params == request.end() ? Json() : *params));
  } catch (const RpcError& e) {
    reply["error"] = {{"code", e.code}, {"message", e.message}};
  } catch (const std::exception& e) {
    reply["error"] = {{"code", INTERNAL_ERROR}, {"message", e.what()}};
  }
  // publish_posted merges changes: three devnet.mine requests in one batch post one publish, which
  // runs after the whole batch because nothing here yields to the io context.
  if (changed && !publish_posted) {
    // After the reply is on its way: notifications and the state file.
    publish_posted = true;
    asio::post(io, [this] {
      // Cleared before publishing, so a change made from here on can post the next one.
      publish_posted = false;
      publish();
    });
  }
  return reply;
}

std::optional<std::string> Server::Impl::handle_line(Session* s, std::string_view line) {
  ++lines;
  // A blank line, or the lone carriage return of a client that ends lines with CR LF, is counted
  // but gets no answer; nullopt tells read_loop to write nothing.
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return std::nullopt;
  std::optional<Json> parsed;
  std::string why = "parse error";
  try {
    parsed = proto::parse_json(line, limits.request_memory);
  } catch (const InvalidValue& e) {
    why += std::string(": ") + e.what();
  }
  if (!parsed) return dump(error_reply(nullptr, PARSE_ERROR, why));
  const Json& request = *parsed;
  if (!request.is_array()) {
    // A notification has to run before its reply is discarded, since its effects still count; even
    // its errors go unreported.
    Json reply = handle(s, request);
    if (is_notification(request)) return std::nullopt;
    return dump(reply);
  }
  if (request.empty()) return dump(error_reply(nullptr, INVALID_REQUEST, "invalid request: an empty batch"));
  if (request.size() > limits.batch)
    return dump(error_reply(nullptr, INVALID_REQUEST,
                            "invalid request: a batch of " + with_separators(request.size()) + " requests; at most " +
                                with_separators(limits.batch) + ", and none of these was run"));
  std::string out = "[";
  size_t replies = 0;
  for (const Json& member : request) {
    std::string reply;
    // Notifications are run even after the replies have passed their limit, because they add
    // nothing to the output.
    if (is_notification(member)) {
      handle(s, member);
      continue;
    }
    // The size is tested before a member runs, so the output can pass the limit by one reply: with
    // a limit of 1000, 990 bytes still admit a reply of 400, and the next request is turned away
    // unrun.
    if (out.size() > limits.batch_reply) {
      // A member that is no object, or whose id is neither number nor text, is answered with a
      // null id.
      const Json id = member.is_object() ? member.value("id", Json()) : Json();
      reply = dump(error_reply(id.is_number() || id.is_string() ? id : Json(), INVALID_REQUEST,
                               "not run: the replies before it passed " + with_separators(limits.batch_reply) +
                                   " bytes; send it again"));
    } else {
      reply = dump(handle(s, member));
    }
    // Counting replies rather than members keeps a skipped notification from leaving a stray
    // comma.
    if (replies++) out += ',';
    out += reply;
  }
  // A batch made up of notifications gets no line at all, not an empty array.
  if (replies == 0) return std::nullopt;
  return out + "]";
}

}  // namespace zut::devnet
