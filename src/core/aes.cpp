// AES in plain C++, and the choice between it and the AES instructions.
//
// The state is four 32-bit column words: byte r of column c (the state's
// byte 4c + r, FIPS 197 section 3.4) sits at bits 8r..8r+7 of word c, so a
// column is a little-endian load. Round keys are loaded the same way.
//
// SubBytes never looks anything up. Eight bytes packed in a 64-bit word are
// raised to the power 254 in GF(2^8) (the inverse, with 0 going to 0) by
// shift-and-add multiplication whose per-byte masks come from the bits of
// the multiplier, then sent through the affine map as byte-wise rotations.
// ShiftRows selects bytes with fixed masks; MixColumns doubles bytes with
// the same masked arithmetic.

#include "core/aes.h"

#include "core/cpu_features.h"
#include "core/sha256.h"

namespace brm::core {
namespace {

constexpr uint64_t kOnes = 0x0101010101010101u;

// Multiplication by x (that is, 2) of each byte, reduced by x^8 + x^4 + x^3 + x + 1.
constexpr uint64_t xtime(uint64_t x) { return ((x & 0x7F7F7F7F7F7F7F7Fu) << 1) ^ (((x >> 7) & kOnes) * 0x1B); }

// Byte-wise product in GF(2^8). Bit i of each byte of b becomes a byte mask
// (0x01 * 0xFF has no carry into the next byte); a is doubled each step.
constexpr uint64_t gf_mul(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  for (int i = 0; i < 8; ++i) {
    r ^= a & (((b >> i) & kOnes) * 0xFF);
    a = xtime(a);
  }
  return r;
}

// x^254 = x^-1 for x != 0, and 0 for 0: x^2, x^3, x^6, x^12, x^15, x^30,
// x^60, x^120, x^240, x^252, x^254.
constexpr uint64_t gf_inv(uint64_t x) {
  const uint64_t x2 = gf_mul(x, x);
  const uint64_t x3 = gf_mul(x2, x);
  const uint64_t x6 = gf_mul(x3, x3);
  const uint64_t x12 = gf_mul(x6, x6);
  const uint64_t x15 = gf_mul(x12, x3);
  uint64_t t = x15;
  for (int i = 0; i < 4; ++i) t = gf_mul(t, t);  // x^240
  return gf_mul(gf_mul(t, x12), x2);
}

// Rotation left by n (1..7) of each byte.
constexpr uint64_t rotl_bytes(uint64_t x, int n) {
  const uint64_t high = kOnes * ((0xFFu << n) & 0xFF);
  const uint64_t low = kOnes * (0xFFu >> (8 - n));
  return ((x << n) & high) | ((x >> (8 - n)) & low);
}

// The S-box and its inverse on eight bytes (FIPS 197 sections 5.1.1, 5.3.2).
constexpr uint64_t sub_bytes8(uint64_t x) {
  const uint64_t b = gf_inv(x);
  return b ^ rotl_bytes(b, 1) ^ rotl_bytes(b, 2) ^ rotl_bytes(b, 3) ^ rotl_bytes(b, 4) ^ (kOnes * 0x63);
}

constexpr uint64_t inv_sub_bytes8(uint64_t x) {
  return gf_inv(rotl_bytes(x, 1) ^ rotl_bytes(x, 3) ^ rotl_bytes(x, 6) ^ (kOnes * 0x05));
}

static_assert(sub_bytes8(0x00) == 0x6363636363636363u && (sub_bytes8(0x53) & 0xFF) == 0xED);
static_assert((inv_sub_bytes8(0xED) & 0xFF) == 0x53 && (inv_sub_bytes8(0x63) & 0xFF) == 0x00);

uint32_t sub_word_portable(uint32_t w) { return static_cast<uint32_t>(sub_bytes8(w)); }

inline uint32_t load_le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

inline void store_le32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

constexpr uint32_t rotr32(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

struct State {
  uint32_t w[4];
};

inline void load_state(State& s, const uint8_t* p) {
  for (int c = 0; c < 4; ++c) s.w[c] = load_le32(p + 4 * c);
}

inline void store_state(const State& s, uint8_t* p) {
  for (int c = 0; c < 4; ++c) store_le32(p + 4 * c, s.w[c]);
}

inline void add_round_key(State& s, const uint8_t* rk) {
  for (int c = 0; c < 4; ++c) s.w[c] ^= load_le32(rk + 4 * c);
}

inline void sub_bytes(State& s, uint64_t (*f)(uint64_t)) {
  const uint64_t lo = f(s.w[0] | (uint64_t{s.w[1]} << 32));
  const uint64_t hi = f(s.w[2] | (uint64_t{s.w[3]} << 32));
  s.w[0] = static_cast<uint32_t>(lo);
  s.w[1] = static_cast<uint32_t>(lo >> 32);
  s.w[2] = static_cast<uint32_t>(hi);
  s.w[3] = static_cast<uint32_t>(hi >> 32);
}

// Row r of column c comes from column c + r (ShiftRows) or c - r (its inverse).
inline void shift_rows(State& s, bool inverse) {
  const State t = s;
  for (int c = 0; c < 4; ++c) {
    const int step = inverse ? 3 : 1;
    s.w[c] = (t.w[c] & 0x000000FFu) | (t.w[(c + step) & 3] & 0x0000FF00u) | (t.w[(c + 2) & 3] & 0x00FF0000u) |
             (t.w[(c + 3 * step) & 3] & 0xFF000000u);
  }
}

// out_r = 2 a_r + 3 a_{r+1} + a_{r+2} + a_{r+3}; rotr32(w, 8) holds a_{r+1} in row r.
inline uint32_t mix_column(uint32_t w) {
  const uint32_t r1 = rotr32(w, 8);
  return static_cast<uint32_t>(xtime(w ^ r1)) ^ r1 ^ rotr32(w, 16) ^ rotr32(w, 24);
}

// The inverse matrix is the forward one times (5 0 4 0 / 0 5 0 4 / 4 0 5 0 /
// 0 4 0 5): a_r += 4 (a_r + a_{r+2}) first.
inline uint32_t inv_mix_column(uint32_t w) {
  w ^= static_cast<uint32_t>(xtime(xtime(w ^ rotr32(w, 16))));
  return mix_column(w);
}

// FIPS 197 section 5.1.
void encrypt_state(const uint8_t* rk, int rounds, State& s) {
  add_round_key(s, rk);
  for (int r = 1; r <= rounds; ++r) {
    sub_bytes(s, sub_bytes8);
    shift_rows(s, false);
    if (r != rounds) {
      for (int c = 0; c < 4; ++c) s.w[c] = mix_column(s.w[c]);
    }
    add_round_key(s, rk + 16 * r);
  }
}

// FIPS 197 section 5.3, the straightforward inverse cipher.
void decrypt_state(const uint8_t* rk, int rounds, State& s) {
  add_round_key(s, rk + 16 * rounds);
  for (int r = rounds - 1; r >= 0; --r) {
    shift_rows(s, true);
    sub_bytes(s, inv_sub_bytes8);
    add_round_key(s, rk + 16 * r);
    if (r != 0) {
      for (int c = 0; c < 4; ++c) s.w[c] = inv_mix_column(s.w[c]);
    }
  }
}

void cbc_encrypt_portable(const uint8_t* rk, int rounds, const uint8_t iv[16], const uint8_t* in, uint8_t* out,
                          size_t blocks) {
  State chain, s;
  load_state(chain, iv);
  for (size_t i = 0; i < blocks; ++i) {
    load_state(s, in + 16 * i);
    for (int c = 0; c < 4; ++c) s.w[c] ^= chain.w[c];
    encrypt_state(rk, rounds, s);
    store_state(s, out + 16 * i);
    chain = s;
  }
  secure_wipe(&s, sizeof s);
  secure_wipe(&chain, sizeof chain);
}

void cbc_decrypt_portable(const uint8_t* rk, int rounds, const uint8_t iv[16], const uint8_t* in, uint8_t* out,
                          size_t blocks) {
  State previous, cipher, s;
  load_state(previous, iv);
  for (size_t i = 0; i < blocks; ++i) {
    load_state(cipher, in + 16 * i);  // before out, which may be the same block, is written
    s = cipher;
    decrypt_state(rk, rounds, s);
    for (int c = 0; c < 4; ++c) s.w[c] ^= previous.w[c];
    store_state(s, out + 16 * i);
    previous = cipher;
  }
  secure_wipe(&s, sizeof s);
  secure_wipe(&previous, sizeof previous);
  secure_wipe(&cipher, sizeof cipher);
}

}  // namespace

AesKey::~AesKey() { clear(); }

void AesKey::clear() {
  secure_wipe(round_keys_, sizeof round_keys_);
  rounds_ = 0;
}

bool AesKey::init(const uint8_t* key, size_t key_len) {
  clear();
  if (key_len != 16 && key_len != 24 && key_len != 32) return false;
  // FIPS 197 section 5.2 on little-endian words, so RotWord is a rotation
  // right by 8 and the round constant sits in the low byte.
  uint32_t (*sub_word)(uint32_t) = sub_word_portable;
#if defined(__x86_64__)
  if (cpu_detail::g_use_aes_ni) sub_word = aes_detail::sub_word_ni;
#endif
  const int nk = static_cast<int>(key_len / 4);
  const int words = 4 * (nk + 7);
  for (int i = 0; i < nk; ++i) store_le32(round_keys_ + 4 * i, load_le32(key + 4 * i));
  uint32_t rcon = 1;
  uint32_t temp = 0;
  for (int i = nk; i < words; ++i) {
    temp = load_le32(round_keys_ + 4 * (i - 1));
    if (i % nk == 0) {
      temp = sub_word(rotr32(temp, 8)) ^ rcon;
      rcon = static_cast<uint32_t>(xtime(rcon));
    } else if (nk > 6 && i % nk == 4) {
      temp = sub_word(temp);
    }
    store_le32(round_keys_ + 4 * i, load_le32(round_keys_ + 4 * (i - nk)) ^ temp);
  }
  secure_wipe(&temp, sizeof temp);
  rounds_ = nk + 6;
  return true;
}

void AesKey::cbc_encrypt(const uint8_t iv[16], const uint8_t* in, uint8_t* out, size_t blocks) const {
#if defined(__x86_64__)
  if (cpu_detail::g_use_aes_ni) {
    aes_detail::cbc_encrypt_ni(round_keys_, rounds_, iv, in, out, blocks);
    return;
  }
#endif
  cbc_encrypt_portable(round_keys_, rounds_, iv, in, out, blocks);
}

void AesKey::cbc_decrypt(const uint8_t iv[16], const uint8_t* in, uint8_t* out, size_t blocks) const {
#if defined(__x86_64__)
  if (cpu_detail::g_use_aes_ni) {
    aes_detail::cbc_decrypt_ni(round_keys_, rounds_, iv, in, out, blocks);
    return;
  }
#endif
  cbc_decrypt_portable(round_keys_, rounds_, iv, in, out, blocks);
}

// A single block is CBC with a zero IV.
void AesKey::encrypt_block(const uint8_t in[16], uint8_t out[16]) const {
  static const uint8_t kZero[16] = {};
  cbc_encrypt(kZero, in, out, 1);
}

void AesKey::decrypt_block(const uint8_t in[16], uint8_t out[16]) const {
  static const uint8_t kZero[16] = {};
  cbc_decrypt(kZero, in, out, 1);
}

}  // namespace brm::core
