/*
 * Hashes data and checks TUF signatures with Windows CNG and CryptoAPI, and with libsodium for
 * Ed25519. Hasher holds one CNG hash object over a provider cached per algorithm, and Digests
 * feeds each piece of data to one Hasher per known algorithm. parse_public_key and certificate_key
 * both build a PublicKey: its identity comes from the key's value through tagged or key_identity,
 * and its material is what verify_signature later hands to libsodium or, through cng_verify, to
 * CNG. crypto_init must run before any Ed25519 check.
 */
#include "crypto.h"

#include "canonical_json.h"
#include "failure.h"

#include <windows.h>
#include <bcrypt.h>
#include <wincrypt.h>

#include <sodium.h>

#include <memory>

// MinGW-w64's headers lack these CNG names.
#ifndef BCRYPT_ECDSA_P256_ALGORITHM
#define BCRYPT_ECDSA_P256_ALGORITHM L"ECDSA_P256"
#endif

static const char kOidRsa[] = "1.2.840.113549.1.1.1";
static const char kOidEcPublicKey[] = "1.2.840.10045.2.1";
// The named curve P-256 (1.2.840.10045.3.1.7), DER-encoded as the
// algorithm's parameters.
static const unsigned char kP256Parameters[] = {0x06, 0x08, 0x2a, 0x86, 0x48,
                                                0xce, 0x3d, 0x03, 0x01, 0x07};

bool is_known_hash(const std::string& algorithm)
{
    return algorithm == "sha256" || algorithm == "sha512";
}

// One provider per hash algorithm, opened on first use and kept.
static BCRYPT_ALG_HANDLE hash_provider(const std::string& algorithm)
{
    // Any name other than "sha256" selects the SHA-512 slot, so callers check is_known_hash first,
    // as the Hasher constructor does. Each handle stays open for the life of the process.
    static BCRYPT_ALG_HANDLE sha256 = nullptr, sha512 = nullptr;
    BCRYPT_ALG_HANDLE& provider = algorithm == "sha256" ? sha256 : sha512;
    // CNG reports failure as a negative NTSTATUS, hence the < 0 tests here and below.
    if (!provider && BCryptOpenAlgorithmProvider(&provider,
                                                 algorithm == "sha256" ? BCRYPT_SHA256_ALGORITHM
                                                                       : BCRYPT_SHA512_ALGORITHM,
                                                 nullptr, 0) < 0)
        throw Failure("Windows could not provide " + algorithm);
    return provider;
}

Hasher::Hasher(const std::string& algorithm)
{
    if (!is_known_hash(algorithm))
        throw Failure("unknown hash algorithm " + algorithm);
    // Digest length in bytes, which digest() allocates exactly.
    size_ = algorithm == "sha256" ? 32 : 64;
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (BCryptCreateHash(hash_provider(algorithm), &hash, nullptr, 0, nullptr, 0, 0) < 0)
        throw Failure("Windows could not start a " + algorithm + " hash");
    handle_ = hash;
}

Hasher::~Hasher()
{
    BCryptDestroyHash(handle_);
}

void Hasher::update(const void* data, size_t size)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        // BCryptHashData takes a ULONG length, so input goes in pieces of at most 2^30 bytes; a 3
        // GiB buffer takes three calls.
        ULONG piece = size > 0x40000000 ? 0x40000000 : static_cast<ULONG>(size);
        if (BCryptHashData(handle_, const_cast<PUCHAR>(bytes), piece, 0) < 0)
            throw Failure("Windows could not hash data");
        bytes += piece;
        size -= piece;
    }
}

static std::string to_hex(const unsigned char* data, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (size_t i = 0; i < size; ++i) {
        // The high nibble comes first, so byte 0xa5 becomes "a5".
        hex += digits[data[i] >> 4];
        hex += digits[data[i] & 15];
    }
    return hex;
}

Bytes Hasher::digest()
{
    Bytes digest(size_);
    // A finished CNG hash object is not reused, so each Hasher yields one digest.
    if (BCryptFinishHash(handle_, digest.data(), static_cast<ULONG>(size_), 0) < 0)
        throw Failure("Windows could not finish a hash");
    return digest;
}

std::string Hasher::hex_digest()
{
    Bytes bytes = digest();
    return to_hex(bytes.data(), bytes.size());
}

Digests::Digests(const std::map<std::string, std::string>& expected)
{
    // Algorithms it does not know get no Hasher, so hex() has no entry for them.
    for (const auto& hash : expected)
        if (is_known_hash(hash.first))
            hashers_.emplace(hash.first, std::make_unique<Hasher>(hash.first));
}

void Digests::update(const void* data, size_t size)
{
    for (auto& hasher : hashers_)
        hasher.second->update(data, size);
}

std::map<std::string, std::string> Digests::hex()
{
    std::map<std::string, std::string> out;
    for (auto& hasher : hashers_)
        out[hasher.first] = hasher.second->hex_digest();
    return out;
}

Bytes sha256(const std::string& data)
{
    Hasher hasher("sha256");
    hasher.update(data.data(), data.size());
    return hasher.digest();
}

std::string sha256_hex(const std::string& data)
{
    Bytes digest = sha256(data);
    return to_hex(digest.data(), digest.size());
}

// Strict hexadecimal: an even number of digits, nothing else.
static bool from_hex(const std::string& hex, Bytes& out)
{
    // An odd length such as "abc" is refused before out is touched. An empty string yields true
    // and an empty out.
    if (hex.size() % 2)
        return false;
    out.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        int value = 0;
        for (char c : {hex[i], hex[i + 1]}) {
            int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
            if (digit < 0)
                return false;
            // Two digits make one byte: "7f" gives 7*16+15 = 127. Either letter case is accepted.
            value = value * 16 + digit;
        }
        out.push_back(static_cast<unsigned char>(value));
    }
    return true;
}

struct LocalFreeDeleter {
    void operator()(void* p) const { LocalFree(p); }
};

// The SubjectPublicKeyInfo of a PEM key, decoded by Windows.
static std::unique_ptr<CERT_PUBLIC_KEY_INFO, LocalFreeDeleter> decode_pem(const std::string& pem,
                                                                          Bytes* der)
{
    DWORD size = 0;
    // The first call only measures the decoded size. Text over 64 KiB is refused before that,
    // which also keeps its length within a DWORD.
    if (pem.size() > 64 * 1024 ||
        !CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()),
                              CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr))
        return nullptr;
    der->resize(size);
    if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()),
                              CRYPT_STRING_BASE64HEADER, der->data(), &size, nullptr, nullptr))
        return nullptr;
    // The second call sets size to the count actually written, so der holds exactly the decoded
    // bytes.
    der->resize(size);
    CERT_PUBLIC_KEY_INFO* info = nullptr;
    DWORD info_size = 0;
    // CRYPT_DECODE_ALLOC_FLAG with no decode parameters makes CryptoAPI allocate info with
    // LocalAlloc, hence the LocalFreeDeleter owner.
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, der->data(), size,
                             CRYPT_DECODE_ALLOC_FLAG, nullptr, &info, &info_size))
        return nullptr;
    return std::unique_ptr<CERT_PUBLIC_KEY_INFO, LocalFreeDeleter>(info);
}

static bool is_p256(const CERT_PUBLIC_KEY_INFO& info)
{
    return strcmp(info.Algorithm.pszObjId, kOidEcPublicKey) == 0 &&
           info.Algorithm.Parameters.cbData == sizeof kP256Parameters &&
           memcmp(info.Algorithm.Parameters.pbData, kP256Parameters, sizeof kP256Parameters) == 0;
}

// `tag` then `value`: identities of different kinds never meet.
static Bytes tagged(const char* tag, const unsigned char* value, size_t size)
{
    // The tag's terminating zero is copied too, so it separates the tag from the value bytes.
    Bytes identity(tag, tag + strlen(tag) + 1);
    identity.insert(identity.end(), value, value + size);
    return identity;
}

// The key of `info` by its value, whatever DER spelled it: P-256's point
// (uncompressed, as TUF's signers write it; other forms are refused), or
// RSA's exponent and modulus without leading zeros. False when it is
// neither.
static bool key_identity(const CERT_PUBLIC_KEY_INFO& info, Bytes& identity)
{
    const CRYPT_BIT_BLOB& bits = info.PublicKey;
    // A bit string with unused trailing bits does not hold whole bytes, and neither key form below
    // is read from one.
    if (bits.cUnusedBits != 0)
        return false;
    if (is_p256(info)) {
        // The 65 bytes are the 0x04 prefix followed by 32-byte X and 32-byte Y; the identity keeps
        // only X and Y.
        if (bits.cbData != 65 || bits.pbData[0] != 0x04)
            return false;
        identity = tagged("p256", bits.pbData + 1, 64);
        return true;
    }
    if (strcmp(info.Algorithm.pszObjId, kOidRsa) != 0)
        return false;
    // As CryptoAPI's blob: a BLOBHEADER, an RSAPUBKEY, the modulus (least
    // significant byte first).
    BYTE* blob = nullptr;
    DWORD size = 0;
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING, RSA_CSP_PUBLICKEYBLOB, bits.pbData, bits.cbData,
                             CRYPT_DECODE_ALLOC_FLAG, nullptr, &blob, &size))
        return false;
    std::unique_ptr<BYTE, LocalFreeDeleter> owned(blob);
    const size_t header = sizeof(BLOBHEADER) + sizeof(RSAPUBKEY);
    if (size < header)
        return false;
    RSAPUBKEY rsa;
    memcpy(&rsa, blob + sizeof(BLOBHEADER), sizeof rsa);
    // bitlen / 8 gives the modulus length in bytes: a 2048-bit key gives 256.
    size_t modulus = rsa.bitlen / 8;
    if (rsa.magic != 0x31415352 /* "RSA1" */ || modulus == 0 || size < header + modulus)
        return false;
    Bytes value;
    // The public exponent goes in first as four big-endian bytes, so 65537 becomes 00 01 00 01.
    for (int shift = 24; shift >= 0; shift -= 8)
        value.push_back(static_cast<unsigned char>(rsa.pubexp >> shift));
    const BYTE* little = blob + header;
    size_t top = modulus;
    // Zero bytes at the high end of the little-endian modulus are dropped, then the rest is
    // appended most significant first: a blob modulus of 01 02 00 becomes 02 01.
    while (top > 0 && little[top - 1] == 0)
        --top;
    for (size_t i = top; i > 0; --i)
        value.push_back(little[i - 1]);
    identity = tagged("rsa", value.data(), value.size());
    return true;
}

PublicKey parse_public_key(const void* json_key, const std::string& what)
{
    const Json& key = *static_cast<const Json*>(json_key);
    // Every field's type is checked first, so the lookups and get_ref below find the shape they
    // expect.
    if (!key.is_object() || !key.contains("keytype") || !key["keytype"].is_string() ||
        !key.contains("scheme") || !key["scheme"].is_string() || !key.contains("keyval") ||
        !key["keyval"].is_object() || !key["keyval"].contains("public") ||
        !key["keyval"]["public"].is_string())
        throw Failure(what + " is not a key: it needs keytype, scheme and keyval.public");
    // identity and material start empty and are filled according to keytype below.
    PublicKey parsed{key["keytype"], key["scheme"], {}, {}};
    const std::string& value = key["keyval"]["public"].get_ref<const std::string&>();
    // A key of a type this updater does not know is kept, and no signature
    // of it verifies; its identity is its type and text.
    if (parsed.keytype == "ed25519") {
        // from_hex must succeed and give exactly 32 bytes.
        if (!from_hex(value, parsed.material) || parsed.material.size() != 32)
            throw Failure(what + " is not an Ed25519 key: keyval.public must be 64 hex digits");
        parsed.identity = tagged("ed25519", parsed.material.data(), 32);
    } else if (parsed.keytype == "rsa" || parsed.keytype == "ecdsa" ||
               parsed.keytype == "ecdsa-sha2-nistp256") {
        // material receives the DER SubjectPublicKeyInfo, which cng_verify decodes again at
        // verification time.
        auto info = decode_pem(value, &parsed.material);
        if (!info)
            throw Failure(what + " is not a PEM public key (SubjectPublicKeyInfo)");
        bool rsa = strcmp(info->Algorithm.pszObjId, kOidRsa) == 0;
        // "rsa" needs the RSA algorithm id; both ECDSA names need P-256 with the named-curve
        // parameters.
        if (parsed.keytype == "rsa" ? !rsa : !is_p256(*info))
            throw Failure(what + " says keytype \"" + parsed.keytype +
                          "\" but holds a key of another type");
        if (!key_identity(*info, parsed.identity))
            throw Failure(what + " is not a well-formed " + (rsa ? "RSA" : "P-256") +
                          " public key");
    } else {
        // The zero byte keeps keytype "ab" with value "c" apart from keytype "a" with value "bc".
        std::string text = parsed.keytype + '\0' + value;
        parsed.identity =
            tagged("other", reinterpret_cast<const unsigned char*>(text.data()), text.size());
    }
    return parsed;
}

// DER's SEQUENCE { INTEGER r, INTEGER s } as the r‖s of `size` bytes each
// that CNG verifies; false when it is not exactly that.
static bool der_to_raw(const Bytes& der, size_t size, Bytes& raw)
{
    size_t at = 0;
    auto length = [&](size_t& out) {
        if (at >= der.size() || der[at] >= 0x80) // short form only: never longer here
            return false;
        out = der[at++];
        return true;
    };
    size_t sequence = 0;
    // The sequence must end exactly where the input ends, so trailing bytes are refused.
    if (der.size() < 2 || der[at++] != 0x30 || !length(sequence) || at + sequence != der.size())
        return false;
    // raw starts zeroed, so an integer shorter than `size` is left-padded with zeros.
    raw.assign(2 * size, 0);
    for (int part = 0; part < 2; ++part) {
        size_t n = 0;
        if (at >= der.size() || der[at++] != 0x02 || !length(n) || n == 0 || at + n > der.size())
            return false;
        const unsigned char* digits = &der[at];
        if (digits[0] & 0x80) // negative
            return false;
        if (n > 1 && digits[0] == 0 && !(digits[1] & 0x80)) // not minimal
            return false;
        // A leading zero that only marks the number as positive is dropped: 33 bytes starting 00
        // 8x become 32.
        size_t skip = digits[0] == 0 ? 1 : 0;
        if (n - skip > size)
            return false;
        // Each integer is right-aligned in its half: an r of 31 bytes with size 32 lands in
        // raw[1..31], leaving raw[0] zero.
        memcpy(&raw[part * size + size - (n - skip)], digits + skip, n - skip);
        at += n;
    }
    // Any bytes after s make the conversion fail.
    return at == der.size();
}

static bool cng_verify(const PublicKey& key, const Bytes& signature, const std::string& message)
{
    CERT_PUBLIC_KEY_INFO* decoded = nullptr;
    DWORD decoded_size = 0;
    // For keys from parse_public_key and certificate_key, material is a DER SubjectPublicKeyInfo,
    // so it decodes the same way here.
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, key.material.data(),
                             static_cast<DWORD>(key.material.size()), CRYPT_DECODE_ALLOC_FLAG,
                             nullptr, &decoded, &decoded_size))
        return false;
    std::unique_ptr<CERT_PUBLIC_KEY_INFO, LocalFreeDeleter> owned(decoded);
    // A handle per verification: under Wine a handle that did a PSS
    // verification then fails PKCS#1 ones.
    BCRYPT_KEY_HANDLE handle = nullptr;
    if (!CryptImportPublicKeyInfoEx2(X509_ASN_ENCODING, decoded, 0, nullptr, &handle))
        return false;
    // Every scheme below signs a SHA-256 digest, so CNG is given the 32-byte digest rather than
    // the message.
    Bytes digest = sha256(message);
    NTSTATUS status;
    if (key.scheme == "ecdsa-sha2-nistp256") {
        Bytes raw;
        // A DER signature that cannot be converted yields a negative status, so it reads as a
        // failed verification.
        status = der_to_raw(signature, 32, raw)
                     ? BCryptVerifySignature(handle, nullptr, digest.data(), 32, raw.data(),
                                             static_cast<ULONG>(raw.size()), 0)
                     : -1;
    } else if (key.scheme == "rsassa-pss-sha256") {
        BCRYPT_PSS_PADDING_INFO padding{BCRYPT_SHA256_ALGORITHM, 32}; // salt: the digest's length
        status = BCryptVerifySignature(handle, &padding, digest.data(), 32,
                                       const_cast<PUCHAR>(signature.data()),
                                       static_cast<ULONG>(signature.size()), BCRYPT_PAD_PSS);
    } else {
        BCRYPT_PKCS1_PADDING_INFO padding{BCRYPT_SHA256_ALGORITHM};
        status = BCryptVerifySignature(handle, &padding, digest.data(), 32,
                                       const_cast<PUCHAR>(signature.data()),
                                       static_cast<ULONG>(signature.size()), BCRYPT_PAD_PKCS1);
    }
    BCryptDestroyKey(handle);
    // Any non-negative NTSTATUS counts as a valid signature.
    return status >= 0;
}

bool verify_signature(const PublicKey& key, const std::string& signature_hex,
                      const std::string& message)
{
    Bytes signature;
    // Malformed hex is simply an invalid signature, never a Failure.
    return from_hex(signature_hex, signature) && verify_signature(key, signature, message);
}

bool verify_signature(const PublicKey& key, const Bytes& signature, const std::string& message)
{
    // An empty signature is refused before any library sees it.
    if (signature.empty())
        return false;
    // Both keytype and scheme must be ed25519, the signature must be crypto_sign_BYTES long, and
    // material must hold the raw 32-byte key.
    if (key.keytype == "ed25519" && key.scheme == "ed25519")
        return signature.size() == crypto_sign_BYTES && key.material.size() == 32 &&
               crypto_sign_verify_detached(signature.data(),
                                           reinterpret_cast<const unsigned char*>(message.data()),
                                           message.size(), key.material.data()) == 0;
    bool ecdsa = key.keytype == "ecdsa" || key.keytype == "ecdsa-sha2-nistp256";
    // Only these keytype and scheme pairs reach CNG. Any other pair, including a key kept as
    // "other", verifies nothing.
    if ((ecdsa && key.scheme == "ecdsa-sha2-nistp256") ||
        (key.keytype == "rsa" &&
         (key.scheme == "rsassa-pss-sha256" || key.scheme == "rsa-pkcs1v15-sha256")))
        return cng_verify(key, signature, message);
    return false;
}

PublicKey certificate_key(const Bytes& certificate)
{
    PCCERT_CONTEXT context = CertCreateCertificateContext(X509_ASN_ENCODING, certificate.data(),
                                                          static_cast<DWORD>(certificate.size()));
    if (!context)
        throw Failure("the signing certificate cannot be read");
    const CERT_PUBLIC_KEY_INFO& info = context->pCertInfo->SubjectPublicKeyInfo;
    PublicKey key;
    // keytype stays empty for any other algorithm and is cleared whenever a later step fails, so a
    // single check at the end reports every case.
    if (strcmp(info.Algorithm.pszObjId, kOidRsa) == 0)
        key = {"rsa", "rsa-pkcs1v15-sha256", {}, {}};
    else if (is_p256(info))
        key = {"ecdsa", "ecdsa-sha2-nistp256", {}, {}};
    if (!key_identity(info, key.identity))
        key.keytype.clear();
    DWORD size = 0;
    // The key info is re-encoded as DER so that material has the form parse_public_key stores. As
    // in decode_pem, the first call only measures.
    if (!key.keytype.empty() && CryptEncodeObjectEx(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, &info,
                                                    0, nullptr, nullptr, &size)) {
        key.material.resize(size);
        if (!CryptEncodeObjectEx(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, &info, 0, nullptr,
                                 key.material.data(), &size))
            key.keytype.clear();
        key.material.resize(size);
    }
    // info points into the context, so the context is freed only after the last use of info, and
    // before the throw below.
    CertFreeCertificateContext(context);
    if (key.keytype.empty())
        throw Failure("the signing certificate holds neither an RSA nor a P-256 key");
    return key;
}

void crypto_init()
{
    if (sodium_init() < 0)
        throw Failure("the Ed25519 library could not start");
}
