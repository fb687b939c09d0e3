/*
 * Converts address kinds to their texts and back; parse_kind accepts exactly the texts kind_name
 * returns, case included.
 */
#include "core/records.h"

namespace zut {

std::string_view kind_name(AddressKind kind) {
  switch (kind) {
    case AddressKind::p2wpkh: return "p2wpkh";
    case AddressKind::p2pq: return "p2pq";
    case AddressKind::p2pkh: break;
  }
  // Legacy, and also any value outside the enum.
  return "p2pkh";
}

std::optional<AddressKind> parse_kind(std::string_view text) {
  if (text == "p2pkh") return AddressKind::p2pkh;
  if (text == "p2wpkh") return AddressKind::p2wpkh;
  if (text == "p2pq") return AddressKind::p2pq;
  return std::nullopt;
}

}  // namespace zut
