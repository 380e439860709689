/*
 * Verifies an installer's Authenticode signature, then compares its signer certificate byte for
 * byte with the publisher's DER. It also checks in-toto statements carried in DSSE envelopes.
 * check_provenance and check_builder_statement both go through signed_statement, which verifies an
 * envelope signature over the DSSE pre-authentication encoding and returns the parsed statement.
 * They then match its fields with text_at and names_file. Every check reports failure by throwing
 * Failure with a message, so returning normally means the check passed.
 */
#include "release_check.h"

#include "canonical_json.h"
#include "failure.h"
#include "storage.h"

#include <windows.h>

#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <memory>

// Opens the file's embedded PKCS#7 signature and reads the signer's issuer and serial from the
// message. It finds the matching certificate in the message's own store and returns its DER bytes.
// The result is empty when the file has no embedded signature or no matching certificate.
Bytes signer_certificate(const std::wstring& path)
{
    HCERTSTORE store = nullptr;
    HCRYPTMSG message = nullptr;
    if (!CryptQueryObject(CERT_QUERY_OBJECT_FILE, path.c_str(),
                          CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED, CERT_QUERY_FORMAT_FLAG_BINARY,
                          0, nullptr, nullptr, nullptr, &store, &message, nullptr))
        return Bytes();
    Bytes certificate;
    DWORD size = 0;
    // Two calls: the first gets the size of the signer info, the second fills a buffer of that
    // size.
    if (CryptMsgGetParam(message, CMSG_SIGNER_CERT_INFO_PARAM, 0, nullptr, &size)) {
        std::unique_ptr<BYTE[]> signer(new BYTE[size]);
        PCCERT_CONTEXT found = nullptr;
        if (CryptMsgGetParam(message, CMSG_SIGNER_CERT_INFO_PARAM, 0, signer.get(), &size))
            found = CertFindCertificateInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                               CERT_FIND_SUBJECT_CERT, signer.get(), nullptr);
        if (found) {
            certificate.assign(found->pbCertEncoded, found->pbCertEncoded + found->cbCertEncoded);
            CertFreeCertificateContext(found);
        }
    }
    // The message and the store are closed after any successful query. The certificate bytes were
    // copied before the context was freed.
    CryptMsgClose(message);
    CertCloseStore(store, 0);
    return certificate;
}

void check_authenticode(const std::wstring& path, void* file, const Bytes& publisher)
{
    // The file's digest against its signature, and the signer's chain;
    // revocation is not asked for, so that a check needs no network beyond
    // the repository.
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    WINTRUST_FILE_INFO file_info{};
    file_info.cbStruct = sizeof file_info;
    file_info.pcwszFilePath = path.c_str();
    file_info.hFile = file;
    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file_info;
    // With IGNORE, no verification state is kept, so no second WinVerifyTrust call is needed to
    // release it.
    data.dwStateAction = WTD_STATEACTION_IGNORE;
    // INVALID_HANDLE_VALUE as the window asks for no interactive UI. Any status other than success
    // refuses the file.
    LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    if (status == TRUST_E_NOSIGNATURE)
        throw Failure("the installer carries no Authenticode signature");
    if (status != ERROR_SUCCESS) {
        // Four statuses get a reason in words; any other is reported by its code alone, printed as
        // eight hex digits of its unsigned value.
        const char* why = status == TRUST_E_BAD_DIGEST          ? ": it was changed after signing"
                          : status == CERT_E_UNTRUSTEDROOT      ? ": its root is not trusted"
                          : status == CERT_E_EXPIRED            ? ": its certificate has expired"
                          : status == TRUST_E_EXPLICIT_DISTRUST ? ": its certificate is distrusted"
                                                                : "";
        char code[16];
        snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
        throw Failure(std::string("the installer's Authenticode signature does not verify") + why +
                      " (" + code + ")");
    }
    // The publisher's certificate itself, not a name that another
    // certificate may carry too.
    if (signer_certificate(path) != publisher)
        throw Failure("the installer is signed by another certificate than this updater's own");
}

namespace {

// Decodes in two calls: the first gets the decoded size, the second fills a buffer, which is then
// shrunk to the length written. It throws on a missing or non-string value, an empty string, text
// over 64 MiB, or text CryptStringToBinaryA rejects.
Bytes base64(const Json& value, const std::string& what)
{
    DWORD size = 0;
    const std::string* text = value.is_string() ? &value.get_ref<const std::string&>() : nullptr;
    if (!text || text->empty() || text->size() > 64 * 1024 * 1024 ||
        !CryptStringToBinaryA(text->data(), static_cast<DWORD>(text->size()), CRYPT_STRING_BASE64,
                              nullptr, &size, nullptr, nullptr))
        throw Failure(what + " is not base64 text");
    Bytes bytes(size);
    CryptStringToBinaryA(text->data(), static_cast<DWORD>(text->size()), CRYPT_STRING_BASE64,
                         bytes.data(), &size, nullptr, nullptr);
    bytes.resize(size);
    return bytes;
}

// A string field at `path` inside `object`, or "" when any step is missing
// or not of its type.
std::string text_at(const Json& object, std::initializer_list<const char*> path)
{
    // Each step must find an object holding that key before indexing into it. text_at(s,
    // {"digest", "sha256"}) gives s.digest.sha256 when that is a string.
    const Json* at = &object;
    for (const char* step : path) {
        if (!at->is_object() || !at->contains(step))
            return std::string();
        at = &(*at)[step];
    }
    return at->is_string() ? at->get<std::string>() : std::string();
}

const char kPayloadType[] = "application/vnd.in-toto+json";
const char kStatementType[] = "https://in-toto.io/Statement/v1";

// The in-toto statement of a DSSE envelope (`file`, one envelope on one
// line, perhaps ended by a newline) that `key` signed, parsed; `what`
// names the file in a Failure.
Json signed_statement(const std::string& file, const PublicKey& key, const std::string& what,
                      const std::string& signer)
{
    // Trailing CR and LF are stripped first, so a file ending in a newline still counts as one
    // envelope; any newline left over means more lines.
    std::string line = file;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    if (line.find('\n') != std::string::npos)
        throw Failure(what + " holds more than one envelope");
    Json envelope = parse_strict(line, what);
    if (!envelope.is_object() || !envelope.contains("payload") ||
        !envelope.contains("payloadType") || !envelope.contains("signatures") ||
        !envelope["signatures"].is_array())
        throw Failure(what + " is not a DSSE envelope");
    // Compared as JSON with the string, so a payloadType that is not a string also fails.
    if (envelope["payloadType"] != kPayloadType)
        throw Failure(what + "'s payload is not " + kPayloadType);
    Bytes payload = base64(envelope["payload"], what + "'s payload");

    // DSSE's pre-authentication encoding is what the signatures cover.
    std::string body(payload.begin(), payload.end());
    // The pre-authentication encoding: for a 10-byte body it is DSSEv1 28
    // application/vnd.in-toto+json 10 <body>, where 28 is the type's length without its
    // terminator. Both lengths count bytes.
    std::string signed_bytes = "DSSEv1 " + std::to_string(sizeof kPayloadType - 1) + " " +
                               kPayloadType + " " + std::to_string(body.size()) + " " + body;
    bool verified = false;
    // One signature that verifies is enough. Entries without sig are skipped, but a sig that is
    // not base64 throws.
    for (const Json& signature : envelope["signatures"])
        if (signature.is_object() && signature.contains("sig") &&
            verify_signature(key, base64(signature["sig"], what + "'s signature"), signed_bytes))
            verified = true;
    if (!verified)
        throw Failure(what + " is not signed by " + signer);
    // The statement is parsed only after a signature verified, and from the same bytes the
    // signature covered.
    return parse_strict(body, what + "'s statement");
}

// Whether `statement` names, among its subjects, a file of SHA-256
// `sha256` (and of the name `name`, unless empty).
bool names_file(const Json& statement, const std::string& name, const std::string& sha256)
{
    // A subject matches on its name (not checked when name is empty) and on digest.sha256. Both
    // are compared as exact strings, so the case of the hex must agree.
    if (!statement.contains("subject") || !statement["subject"].is_array())
        return false;
    for (const Json& subject : statement["subject"])
        if ((name.empty() || text_at(subject, {"name"}) == name) &&
            text_at(subject, {"digest", "sha256"}) == sha256)
            return true;
    return false;
}

} // namespace

void check_provenance(const std::string& file, const Bytes& publisher,
                      const ExpectedProvenance& expected)
{
    // The key comes from the publisher's certificate, the same bytes check_authenticode compares
    // the signer against.
    Json statement = signed_statement(file, certificate_key(publisher), "the provenance",
                                      "this updater's own certificate");
    if (text_at(statement, {"_type"}) != kStatementType ||
        text_at(statement, {"predicateType"}) != "https://slsa.dev/provenance/v1" ||
        !statement.contains("subject") || !statement["subject"].is_array())
        throw Failure("the provenance is not SLSA provenance v1");
    if (!names_file(statement, expected.installer_name, expected.installer_sha256))
        throw Failure("the provenance does not name this installer (" + expected.installer_name +
                      ", SHA-256 " + expected.installer_sha256 + ")");
    // Without a predicate, the lookups below read an empty JSON value and give empty strings.
    // These fail unless the expected value is empty too.
    const Json& predicate = statement.contains("predicate") ? statement["predicate"] : Json();
    std::string builder = text_at(predicate, {"runDetails", "builder", "id"});
    if (builder != expected.builder_id)
        throw Failure("the provenance names another builder (" + builder + ", not " +
                      expected.builder_id + ")");
    std::string source =
        text_at(predicate, {"buildDefinition", "externalParameters", "source", "uri"});
    // When no source is expected, provenance that names one is refused and provenance that names
    // none passes.
    if (source != expected.source_uri)
        throw Failure("the provenance names another source repository (" +
                      (source.empty() ? std::string("none") : source) + ", not " +
                      (expected.source_uri.empty() ? std::string("none") : expected.source_uri) +
                      ")");
    // A release listed under another version than it was built as (an older
    // one as newer, or one outside a pin as inside it) is refused.
    std::string version =
        text_at(predicate, {"buildDefinition", "externalParameters", "settings", "version"});
    // An exact string match: 1.4 and 1.4.0 differ.
    if (version != expected.version)
        throw Failure("the provenance says the installer was built as version " +
                      (version.empty() ? std::string("none") : version) + ", not " +
                      expected.version + " as the repository lists it");
}

void check_builder_statement(const std::string& file, const PublicKey& key,
                             const std::string& installer_sha256)
{
    // key is the builder's, not the publisher's.
    Json statement = signed_statement(file, key, "the statement", "that builder's key");
    if (text_at(statement, {"_type"}) != kStatementType ||
        text_at(statement, {"predicateType"}) != "https://slsa.dev/verification_summary/v1")
        throw Failure("the statement is not an SLSA verification summary");
    std::string result = text_at(statement, {"predicate", "verificationResult"});
    // An exact, case-sensitive match: "passed" is refused.
    if (result != "PASSED")
        throw Failure("the statement's verification result is " +
                      (result.empty() ? std::string("none") : result) + ", not PASSED");
    // An empty name matches any subject name, so only the digest must agree.
    if (!names_file(statement, "", installer_sha256))
        throw Failure("the statement does not name this installer (SHA-256 " + installer_sha256 +
                      ")");
}
