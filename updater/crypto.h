// Hashes and signatures: Windows' CNG, and libsodium for Ed25519, which
// Windows lacks.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

using Bytes = std::vector<unsigned char>;

// The hash algorithms TUF metadata names that the updater computes.
bool is_known_hash(const std::string& algorithm); // "sha256", "sha512"

// Computes one algorithm's digest of data given in pieces.
class Hasher {
  public:
    explicit Hasher(const std::string& algorithm);
    ~Hasher();
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;
    void update(const void* data, size_t size);
    Bytes digest();           // once
    std::string hex_digest(); // lowercase, once

  private:
    void* handle_ = nullptr; // BCRYPT_HASH_HANDLE
    size_t size_ = 0;
};

// The digests of data given in pieces, for each algorithm of `expected`
// (hashes as metadata gives them) that the updater knows; check_file names
// the others.
class Digests {
  public:
    explicit Digests(const std::map<std::string, std::string>& expected);
    void update(const void* data, size_t size);
    std::map<std::string, std::string> hex(); // by algorithm, once

  private:
    std::map<std::string, std::unique_ptr<Hasher>> hashers_;
};

std::string sha256_hex(const std::string& data);
Bytes sha256(const std::string& data);

// A public key as TUF metadata gives it. `identity` is the key by its value
// (the curve point; the RSA modulus and exponent; Ed25519's 32 bytes),
// however it was encoded, so that one key listed under two key ids, or
// encoded two ways, counts once. `material` is what verification reads: the
// SubjectPublicKeyInfo as given, or Ed25519's 32 bytes.
struct PublicKey {
    std::string keytype;
    std::string scheme;
    Bytes identity;
    Bytes material;
};

// Reads a key entry ({keytype, scheme, keyval: {public}}); a Failure names
// what is wrong with it, `what` says where it is.
PublicKey parse_public_key(const void* json_key, const std::string& what);

// Whether `signature_hex` is `key`'s valid signature of `message`. A
// malformed signature or an unknown scheme is simply not a valid one.
bool verify_signature(const PublicKey& key, const std::string& signature_hex,
                      const std::string& message);

bool verify_signature(const PublicKey& key, const Bytes& signature, const std::string& message);

// The key of an X.509 certificate (DER), with the scheme that signs with it
// as openssl's default does: PKCS#1 v1.5 for RSA, ECDSA for P-256; both
// over SHA-256.
PublicKey certificate_key(const Bytes& certificate);

// Must be called once before any Ed25519 verification.
void crypto_init();
