// Decoding of one bzip2 block on its own, for the parallel reader of
// kelvra/io/bzip2par.h: the bits from a block's start pattern up to the
// next pattern (another block's or the stream's end), into the block's
// bytes, with the block CRC checked.
//
// A block it accepts is one that libbz2 accepts too, with the same bytes.
// It refuses everything libbz2 refuses, and also what is legal but rare
// and not worth a second implementation: randomised blocks, more than
// 18002 selectors, oversubscribed code lengths.
// A refusal is never an error in itself: the caller then hands the block
// to libbz2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// Buffers one decoding thread keeps from block to block: nothing is
// allocated per block once they have reached the level's size.
struct Bzip2blockWork {
    std::unique_ptr<uint8_t[]> bytes;  // the block's symbols, then its chain
    std::unique_ptr<uint32_t[]> links; // the inverse transform
    size_t cap = 0;                    // entries of each
    // Between the passes of one block.
    size_t nblock = 0;
    uint32_t origPtr = 0, crc = 0;
};

// Decodes the block whose 48-bit start pattern begins at bit `startBit`
// of `src` (bits counted from the most significant bit of src[0]) and
// whose last bit is bit `endBit` - 1, in a stream of block size `level`
// (1 to 9, hundreds of kB). `out` is resized to the block's bytes; the
// CRC stored in the block (and checked) goes to `*crc` when not null.
// False, with `out` in no particular state, when the block is refused.
// Throws std::bad_alloc when the buffers cannot grow.
bool Bzip2block_Decode(const uint8_t *src, size_t srcLen, uint64_t startBit, uint64_t endBit,
                       int level, Bzip2blockWork &work, std::vector<char> &out, uint32_t *crc);
