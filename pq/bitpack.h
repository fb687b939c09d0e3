// Little-endian bit packing of 256 coefficients, BITS bits each. Eight
// coefficients fill exactly BITS bytes, so groups never straddle. Loop
// shapes depend on BITS only, never on the data.
#pragma once

#include <cstdint>

namespace zut::pq {

template <int BITS, class Get>
inline void pack_bits(uint8_t* out, Get&& get) {
    static_assert(BITS > 0 && BITS <= 24);
    for (int g = 0; g < 32; ++g) {
        uint8_t* p = out + g * BITS;
        uint64_t acc = 0;
        int nb = 0;
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k) {
            acc |= static_cast<uint64_t>(get(8 * g + k)) << nb;
            nb += BITS;
            while (nb >= 8) {
                *p++ = static_cast<uint8_t>(acc);
                acc >>= 8;
                nb -= 8;
            }
        }
    }
}

template <int BITS, class Put>
inline void unpack_bits(const uint8_t* in, Put&& put) {
    static_assert(BITS > 0 && BITS <= 24);
    constexpr uint32_t MASK = (1u << BITS) - 1;
    for (int g = 0; g < 32; ++g) {
        const uint8_t* p = in + g * BITS;
        uint64_t acc = 0;
        int nb = 0;
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k) {
            while (nb < BITS) {
                acc |= static_cast<uint64_t>(*p++) << nb;
                nb += 8;
            }
            put(8 * g + k, static_cast<uint32_t>(acc) & MASK);
            acc >>= BITS;
            nb -= BITS;
        }
    }
}

}  // namespace zut::pq
