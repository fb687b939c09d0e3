// zut-devnet-nonces: makes or checks devnet/base_nonces.bin, the first nonce of every base
// block that meets both targets, one byte a height (NONCE_ESCAPE for 255 and above, which the
// chain then searches itself). Header h depends only on h and header h-1, so the table holds for
// every --height. Run after a change to the base blocks:
//   build/bin/zut-devnet-nonces make 100000 devnet/base_nonces.bin
//   build/bin/zut-devnet-nonces check devnet/base_nonces.bin
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "core/crypto.h"
#include "devnet/blocks.h"

using namespace zut;
using namespace zut::devnet;

namespace {

const char* USAGE = "usage: zut-devnet-nonces make HEIGHTS FILE | check FILE";

// The byte of each height in turn, from the start of the chain.
template <class Each>
void walk(int heights, Each each) {
  Bytes prev(32, 0);
  for (int h = 0; h < heights; ++h) {
    Bytes header = base_header(h, prev, 0);
    const uint32_t nonce = find_nonce(header);
    if (!each(h, nonce < NONCE_ESCAPE ? static_cast<uint8_t>(nonce) : NONCE_ESCAPE)) return;
    prev = dsha256(header);
    if (h % 10'000 == 0) std::cerr << "height " << h << "\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "make" && argc == 4) {
    const long heights = std::stol(argv[2]);
    if (heights < 1 || heights > 10'000'000) {
      std::cerr << USAGE << "\n";
      return 2;
    }
    std::string table;
    walk(static_cast<int>(heights), [&](int, uint8_t b) {
      table.push_back(static_cast<char>(b));
      return true;
    });
    std::ofstream out(argv[3], std::ios::binary);
    out.write(table.data(), static_cast<std::streamsize>(table.size()));
    if (!out.flush()) {
      std::cerr << "cannot write " << argv[3] << "\n";
      return 1;
    }
    return 0;
  }
  if (cmd == "check" && argc == 3) {
    std::ifstream in(argv[2], std::ios::binary);
    const std::string table((std::istreambuf_iterator<char>(in)), {});
    if (table.empty()) {
      std::cerr << "cannot read " << argv[2] << "\n";
      return 1;
    }
    int bad = -1;
    walk(static_cast<int>(table.size()), [&](int h, uint8_t b) {
      if (static_cast<uint8_t>(table[h]) == b) return true;
      bad = h;
      return false;
    });
    if (bad >= 0) {
      std::cerr << "height " << bad << " differs\n";
      return 1;
    }
    std::cout << table.size() << " heights checked\n";
    return 0;
  }
  std::cerr << USAGE << "\n";
  return 2;
}
