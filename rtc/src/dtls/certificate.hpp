// The DTLS identity of one connection: a key pair with its self-signed certificate, and the
// certificate's fingerprint as announced in SDP (RFC 8122).
#pragma once

#include "dtls/opensslptr.hpp"

#include "rtc/configuration.hpp"

#include <future>
#include <memory>
#include <optional>
#include <string>

namespace rtc::impl {

class Certificate {
public:
	using Future = std::shared_future<std::shared_ptr<Certificate>>;

	// The certificate of a connection: read from the files `config` names (throws like
	// fromFiles()), or else the process's own, generated on a library thread at the first call
	// and shared by every connection (renewed once a week old) so that none waits for it from its
	// creation.
	static Future forConfiguration(const Configuration &config);
	// A fresh ECDSA P-256 key with a self-signed certificate.
	static std::shared_ptr<Certificate> generate();
	// Loads PEM files; throws std::runtime_error when they cannot be read.
	static std::shared_ptr<Certificate> fromFiles(const std::string &certFile, const std::string &keyFile,
						      const std::optional<std::string> &pass);

	// Upper-case colon-separated SHA-256 of the DER certificate.
	static std::string fingerprintOf(X509 *cert);

	X509 *x509() const { return mX509.get(); }
	EVP_PKEY *privateKey() const { return mKey.get(); }
	std::string fingerprint() const { return mFingerprint; }

private:
	Certificate(X509Ptr x509, EvpPkeyPtr key);

	X509Ptr mX509;
	EvpPkeyPtr mKey;
	std::string mFingerprint;
};

} // namespace rtc::impl
