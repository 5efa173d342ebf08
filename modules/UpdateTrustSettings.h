#pragma once
// The trust anchors and hosts of the module and update checks, read from the main settings
// file at start-up and installed for the whole process (the signed-container trust, the
// package repository's hosts, the update transports' PKI base URL):
//
//   "Updater.TrustedKey"              the certifying OpenPGP key, as `gpg --export` writes it:
//                                     a path (relative to the settings file's folder) or
//                                     "base64:" and the key
//   "Updater.UpdateSignerUserId"      the user ID of the update files' signer
//   "Updater.ModuleSignerUserId"      the user ID of the module containers' signer
//   "Updater.RepositorySignerUserId"  the user ID of the package repository's signer
//   "Updater.RepositoryHost"          the package repository's host (and port), and its
//   "Updater.RepositoryCdnHost"       host behind the content network
//   "Updater.PkiBaseUrl"              where the update servers' trust lists are fetched
//   "Updater.TrustListRootA"          the maker's older and newer roots, which the trust
//   "Updater.TrustListRootB"          lists must chain to: a certificate, PEM or DER, as a
//                                     path or "base64:" and the certificate
//
// They are the maker's values and have no built-in ones: each one left empty is named in an
// Error line, and the checks that need it fail (a root left unset stays the built-in
// placeholder, which no key can sign for). A key that cannot be read or used fails every
// signature check. Applying replaces what an earlier application installed.

#include <string>

#include "legacy/text/SignedContainerTrust.h"

class ConfigurationManager;
class IReporting;

struct UpdateTrustSettings {
    bool keyUsable = false;  // an OpenPGP RSA key was read; SetSignedContainerTrust judges it
    SignedContainerTrust trust;
    std::string repositoryHost;
    std::string repositoryCdnHost;
    std::string pkiBaseUrl;
    std::string trustListRootA;  // DER; empty when unset or unreadable
    std::string trustListRootB;
};

UpdateTrustSettings readUpdateTrustSettings(IReporting* reporting,
                                            const ConfigurationManager& configuration);
void applyUpdateTrustSettings(IReporting* reporting, const ConfigurationManager& configuration);
