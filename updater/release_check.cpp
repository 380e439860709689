#include "release_check.h"

#include "canonical_json.h"
#include "failure.h"
#include "storage.h"

#include <windows.h>

#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <memory>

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
    data.dwStateAction = WTD_STATEACTION_IGNORE;
    LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    if (status == TRUST_E_NOSIGNATURE)
        throw Failure("the installer carries no Authenticode signature");
    if (status != ERROR_SUCCESS) {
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

Bytes base64(const Json& value, const char* what)
{
    if (!value.is_string())
        throw Failure(std::string("the provenance's ") + what + " is not base64 text");
    const std::string& text = value.get_ref<const std::string&>();
    DWORD size = 0;
    if (text.empty() || text.size() > 64 * 1024 * 1024 ||
        !CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64,
                              nullptr, &size, nullptr, nullptr))
        throw Failure(std::string("the provenance's ") + what + " is not base64 text");
    Bytes bytes(size);
    CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64,
                         bytes.data(), &size, nullptr, nullptr);
    bytes.resize(size);
    return bytes;
}

// A string field at `path` inside `object`, or "" when any step is missing
// or not of its type.
std::string text_at(const Json& object, std::initializer_list<const char*> path)
{
    const Json* at = &object;
    for (const char* step : path) {
        if (!at->is_object() || !at->contains(step))
            return std::string();
        at = &(*at)[step];
    }
    return at->is_string() ? at->get<std::string>() : std::string();
}

const char kPayloadType[] = "application/vnd.in-toto+json";

} // namespace

void check_provenance(const std::string& file, const Bytes& publisher,
                      const ExpectedProvenance& expected)
{
    // One envelope on one line (JSON Lines), perhaps ended by a newline.
    std::string line = file;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    if (line.find('\n') != std::string::npos)
        throw Failure("the provenance holds more than one envelope");
    Json envelope = parse_strict(line, "the provenance");
    if (!envelope.is_object() || !envelope.contains("payload") ||
        !envelope.contains("payloadType") || !envelope.contains("signatures") ||
        !envelope["signatures"].is_array())
        throw Failure("the provenance is not a DSSE envelope");
    if (envelope["payloadType"] != kPayloadType)
        throw Failure(std::string("the provenance's payload is not ") + kPayloadType);
    Bytes payload = base64(envelope["payload"], "payload");

    // DSSE's pre-authentication encoding is what the signatures cover.
    std::string body(payload.begin(), payload.end());
    std::string signed_bytes = "DSSEv1 " + std::to_string(sizeof kPayloadType - 1) + " " +
                               kPayloadType + " " + std::to_string(body.size()) + " " + body;
    PublicKey key = certificate_key(publisher);
    bool verified = false;
    for (const Json& signature : envelope["signatures"])
        if (signature.is_object() && signature.contains("sig") &&
            verify_signature(key, base64(signature["sig"], "signature"), signed_bytes))
            verified = true;
    if (!verified)
        throw Failure("the provenance is not signed by this updater's own certificate");

    Json statement = parse_strict(body, "the provenance's statement");
    if (text_at(statement, {"_type"}) != "https://in-toto.io/Statement/v1" ||
        text_at(statement, {"predicateType"}) != "https://slsa.dev/provenance/v1" ||
        !statement.contains("subject") || !statement["subject"].is_array())
        throw Failure("the provenance is not SLSA provenance v1");
    bool named = false;
    for (const Json& subject : statement["subject"])
        if (text_at(subject, {"name"}) == expected.installer_name &&
            text_at(subject, {"digest", "sha256"}) == expected.installer_sha256)
            named = true;
    if (!named)
        throw Failure("the provenance does not name this installer (" + expected.installer_name +
                      ", SHA-256 " + expected.installer_sha256 + ")");
    const Json& predicate = statement.contains("predicate") ? statement["predicate"] : Json();
    std::string builder = text_at(predicate, {"runDetails", "builder", "id"});
    if (builder != expected.builder_id)
        throw Failure("the provenance names another builder (" + builder + ", not " +
                      expected.builder_id + ")");
    std::string source =
        text_at(predicate, {"buildDefinition", "externalParameters", "source", "uri"});
    if (source != expected.source_uri)
        throw Failure("the provenance names another source repository (" +
                      (source.empty() ? std::string("none") : source) + ", not " +
                      (expected.source_uri.empty() ? std::string("none") : expected.source_uri) +
                      ")");
    // A release listed under another version than it was built as (an older
    // one as newer, or one outside a pin as inside it) is refused.
    std::string version =
        text_at(predicate, {"buildDefinition", "externalParameters", "settings", "version"});
    if (version != expected.version)
        throw Failure("the provenance says the installer was built as version " +
                      (version.empty() ? std::string("none") : version) + ", not " +
                      expected.version + " as the repository lists it");
}
