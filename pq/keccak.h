// SHAKE-128 / SHAKE-256 on a small Keccak-f[1600], with incremental
// absorb and squeeze (the samplers pull bytes a block at a time).
#pragma once

#include <cstddef>
#include <cstdint>

namespace zut::pq {

void keccak_f1600(uint64_t st[25]);

class Shake {
 public:
    static constexpr size_t RATE128 = 168;
    static constexpr size_t RATE256 = 136;

    explicit Shake(size_t rate) : rate_(rate) {}
    ~Shake() { wipe(); }
    Shake(const Shake&) = delete;
    Shake& operator=(const Shake&) = delete;

    void absorb(const uint8_t* in, size_t len);
    // Pads; no absorb after this. squeeze() calls it when needed.
    void finalize();
    void squeeze(uint8_t* out, size_t len);
    // Whole rate-sized blocks, for samplers that want to avoid the byte copy.
    void squeeze_blocks(uint8_t* out, size_t nblocks);
    size_t rate() const { return rate_; }
    void wipe();

 private:
    uint64_t st_[25] = {};
    size_t rate_;
    size_t pos_ = 0;  // bytes absorbed into, or squeezed from, the current block
    bool squeezing_ = false;
};

struct Shake128 : Shake {
    Shake128() : Shake(RATE128) {}
};
struct Shake256 : Shake {
    Shake256() : Shake(RATE256) {}
};

// One-shot helpers.
void shake128(uint8_t* out, size_t outlen, const uint8_t* in, size_t inlen);
void shake256(uint8_t* out, size_t outlen, const uint8_t* in, size_t inlen);

}  // namespace zut::pq
