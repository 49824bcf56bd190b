#pragma once
// The keys a build trusts, read from the build's "--public" arguments for
// `Plugin.extendBuild` (main.cpp).
//
// One PEM public key (the option given once) is the classic build: its
// verifier has one key and never looks at a token's "kid".  Several keys, or
// a JWK Set file, make a key ring: each key has a key identifier (the "kid"
// of its JWK, or the RFC 7638 thumbprint of the key), and the verifier
// checks a token that names a "kid" only against the keys with that
// identifier.
#include "modules/common.h"

#include <cstdint>
#include <string>
#include <vector>

namespace brm::mod::keys {

// At most this many keys are trusted by one program (the verifier keeps a
// table of each in static storage).
constexpr size_t kMaxTrustedKeys = 16;

struct TrustedKey {
  uint8_t point[64];  // qx || qy, big-endian
  Ref kid;            // text
};

struct KeyRing {
  std::vector<TrustedKey> keys;
  bool select_by_kid = false;  // false: the classic single key
};

// RFC 7638 thumbprint of a P-256 public key: the Base64url SHA-256 of
// {"crv":"P-256","kty":"EC","x":"...","y":"..."}.
std::string thumbprint(const uint8_t point[64]);

// Reads `public_arg` (a path, or a list of paths: PEM public keys, JWK Set
// files or single JWK files).  0, or -1 with an exception set naming the file
// at fault.  `m` is the calling module, for its imports.
int read_key_ring(rt::ModuleContext& m, PyObject* public_arg, KeyRing& ring);

}  // namespace brm::mod::keys
