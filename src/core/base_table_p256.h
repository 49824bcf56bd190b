#pragma once
// BaseTableP256: precomputed multiples of the base point G for k*G.
//
// The scalar is cut into kBaseWindows signed windows of kBaseWindowBits bits
// (Booth recoding, digits in [-64, 64]). Window i needs the multiples
// j * 2^(7i) * G for j = 1..64, stored affine:
//   entry[i][j - 1] = j * 2^(7i) * G.
// With every window's points at hand, k*G is 36 additions and no doubling.
// 37 windows cover bit positions up to 258, enough for any 256-bit scalar
// plus the carry the recoding pushes into the top window.
//
// Size: 37 * 64 * 64 bytes = 148 KiB. The table depends only on G, so it is
// built once, on first use, under C++'s thread-safe static initialisation.
// The constant-time lookup reads every entry of a window's table, so the
// scan doubles with each bit of window width while the additions shrink by
// a seventh: with 32-byte AVX2 scans, 7 bits is the faster width (6 bits,
// 43 additions over 86 KiB, measured about 2.5% slower per k*G); 8 bits
// would scan 8 KiB per window.

#include "core/point_p256.h"

namespace brm::core {

inline constexpr int kBaseWindowBits = 7;
inline constexpr int kBaseWindows = 37;
inline constexpr int kBaseTableEntries = 1 << (kBaseWindowBits - 1);

struct BaseTableP256 {
  AffinePointP256 entry[kBaseWindows][kBaseTableEntries];
};

const BaseTableP256& base_table();

// Odd multiples of G for the width-12 wNAF in signature verification:
// entry[j] = (2j + 1) * G, j = 0..1023, affine (64 KiB). Wider windows mean
// fewer additions per verification (about 256/13, against 256/11 for
// width 10) for a one-time cost when the table is built, on first use, like
// the table above (about a quarter of a millisecond).
inline constexpr int kBaseWnafBits = 12;
inline constexpr int kBaseOddEntries = 1 << (kBaseWnafBits - 2);

struct BaseOddTableP256 {
  AffinePointP256 entry[kBaseOddEntries];
};

const BaseOddTableP256& base_odd_table();

// The base point G.
inline constexpr AffinePointP256 kBasePoint = {
    fe_from_u256(U256{{0xF4A13945D898C296u, 0x77037D812DEB33A0u, 0xF8BCE6E563A440F2u, 0x6B17D1F2E12C4247u}}),
    fe_from_u256(U256{{0xCBB6406837BF51F5u, 0x2BCE33576B315ECEu, 0x8EE7EB4A7C0F9E16u, 0x4FE342E2FE1A7F9Bu}}),
};

}  // namespace brm::core
