// The checks of a release beyond TUF, before any of it runs: the installer's
// Authenticode signature, by the publisher's own certificate, the release's
// signed build provenance (an in-toto statement of SLSA provenance v1 in a
// DSSE envelope), and the builders' statements that they built it.
#pragma once

#include "crypto.h"

#include <string>

// The certificate (DER) that made the Authenticode signature of the file at
// `path`; empty when it carries none.
Bytes signer_certificate(const std::wstring& path);

// Refuses (a Failure naming what failed) unless the file at `path`, held
// open as `file`, carries an intact Authenticode signature made by the
// certificate `publisher`, byte for byte.
void check_authenticode(const std::wstring& path, void* file, const Bytes& publisher);

// What a release's provenance must say of the installer about to run.
struct ExpectedProvenance {
    std::string installer_name;   // its file name, as a subject
    std::string installer_sha256; // lowercase hex
    std::string builder_id;       // the installed version's
    std::string source_uri;       // the installed version's; empty: none named
    std::string version;          // the release's, as TUF's targets role lists it
};

// Refuses unless `envelope` (the provenance file) is a DSSE envelope that
// `publisher`'s key signed, whose statement names the installer by its
// SHA-256 as a subject, the builder and source repository expected, and
// the version the release is listed as: the version it was built as, which
// the build's settings in the statement give.
void check_provenance(const std::string& envelope, const Bytes& publisher,
                      const ExpectedProvenance& expected);

// Refuses unless `file` is a DSSE envelope that `key` (a builder's, as the
// targets role lists it) signed, of an in-toto statement v1 of an SLSA
// verification summary v1 whose result is PASSED and which names the
// installer by its SHA-256 (lowercase hex) as a subject: that builder built
// or rebuilt the release and found the installer to be what it checked.
void check_builder_statement(const std::string& file, const PublicKey& key,
                             const std::string& installer_sha256);
