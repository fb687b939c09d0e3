// The wallet that the targets reading server answers or coin lists apply them to.
#pragma once

#include "core/wallet.h"
#include "tests/support/phrases.h"

namespace zut::fuzz {

// The test phrase's wallet, with two segwit addresses beside the legacy ones. Never freed: it
// lives as long as the fuzzing process.
inline ZUTWallet* new_test_wallet() {
  ZUTWallet* w = ZUTWallet::from_mnemonic(zut::test::PHRASE).release();
  w->_generate_segwit_addresses(2);
  return w;
}

}  // namespace zut::fuzz
