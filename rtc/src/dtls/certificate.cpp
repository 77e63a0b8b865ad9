#include "dtls/certificate.hpp"

#include "core/log.hpp"
#include "core/threadregistry.hpp"
#include "dtls/dtlstransport.hpp"
#include "srtp/srtpsession.hpp"

#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <mutex>
#include <stdexcept>

namespace rtc::impl {

Certificate::Certificate(X509Ptr x509, EvpPkeyPtr key)
    : mX509(std::move(x509)), mKey(std::move(key)), mFingerprint(fingerprintOf(mX509.get()))
{
}

namespace {

// What the first DTLS transport of the process needs besides a certificate, done ahead on a
// library thread: OpenSSL's DTLS algorithms, then libsrtp, which is needed last, at the end of
// the handshake. One thread does it all after the certificate, so that the work of a connection's
// first steps does not compete with more of it.
void warmUp()
{
	DtlsTransport::warmUp();
	guarded("libsrtp", SrtpSession::initialise); // a failure shows again when keys are set
}

// The process's own certificate and the library threads that prepare it. Never destroyed: the
// certificate may be in use to the very end, when OpenSSL may already have cleaned up.
struct Preparation {
	std::mutex mutex;
	std::list<Thread> threads;
	bool warmedUp = false;
	Certificate::Future certificate;
	std::chrono::steady_clock::time_point started;
};

Preparation &preparation()
{
	static Preparation *const instance = [] {
		// A program may end while a thread still prepares (it need not call rtc::Cleanup()):
		// its exit, or the unloading of a module that holds the library, then joins the thread
		// before OpenSSL and the other libraries clean up beneath it. OpenSSL starts first, so
		// that this exit handler, registered after its own, runs before it.
		OPENSSL_init_ssl(0, nullptr);
		auto *created = new Preparation;
		std::atexit([] {
			auto &p = preparation();
			std::list<Thread> threads;
			{
				std::lock_guard<std::mutex> lock(p.mutex);
				threads.splice(threads.end(), p.threads);
			}
			for (auto &thread : threads)
				thread.join();
		});
		return created;
	}();
	return *instance;
}

} // namespace

Certificate::Future Certificate::forConfiguration(const Configuration &config)
{
	Preparation &p = preparation();
	if (config.certificatePemFile && config.keyPemFile) {
		std::promise<std::shared_ptr<Certificate>> loaded;
		loaded.set_value(fromFiles(*config.certificatePemFile, *config.keyPemFile, config.keyPemPass));
		std::lock_guard<std::mutex> lock(p.mutex);
		if (!p.warmedUp) {
			p.threads.emplace_back("rtc-warm-up", warmUp);
			p.warmedUp = true;
		}
		return loaded.get_future().share();
	}

	// Well inside the 30 days the certificate is valid.
	constexpr auto kRenewAfter = std::chrono::hours(24 * 7);
	std::lock_guard<std::mutex> lock(p.mutex);
	const auto now = std::chrono::steady_clock::now();
	auto failed = [&] {
		if (p.certificate.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
			return false;
		try {
			p.certificate.get();
			return false;
		} catch (...) {
			return true;
		}
	};
	if (!p.certificate.valid() || now - p.started > kRenewAfter || failed()) {
		auto promise = std::make_shared<std::promise<std::shared_ptr<Certificate>>>();
		const bool first = !p.warmedUp;
		p.threads.emplace_back("rtc-certificate", [promise, first] {
			try {
				promise->set_value(generate());
			} catch (...) {
				promise->set_exception(std::current_exception());
			}
			if (first)
				warmUp();
		});
		p.warmedUp = true;
		p.certificate = promise->get_future().share();
		p.started = now;
	}
	return p.certificate;
}

std::shared_ptr<Certificate> Certificate::generate()
{
	EvpPkeyPtr key(EVP_EC_gen("P-256"));
	X509Ptr x509(X509_new());
	if (!key || !x509)
		throw std::runtime_error("Unable to create a certificate key");

	uint64_t serial = 0;
	RAND_bytes(reinterpret_cast<unsigned char *>(&serial), sizeof(serial));
	X509_set_version(x509.get(), 2);
	ASN1_INTEGER_set_uint64(X509_get_serialNumber(x509.get()), serial >> 1);
	// Back-dated by a day so that a peer with a slow clock still accepts it.
	X509_gmtime_adj(X509_getm_notBefore(x509.get()), -86400L);
	X509_gmtime_adj(X509_getm_notAfter(x509.get()), 30L * 86400L);
	X509_set_pubkey(x509.get(), key.get());
	X509_NAME *name = X509_get_subject_name(x509.get());
	X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("rtc"), -1, -1, 0);
	X509_set_issuer_name(x509.get(), name);
	if (!X509_sign(x509.get(), key.get(), EVP_sha256()))
		throw std::runtime_error("Unable to sign the certificate");

	auto certificate = std::shared_ptr<Certificate>(new Certificate(std::move(x509), std::move(key)));
	log(LogLevel::Debug, "DTLS certificate generated");
	return certificate;
}

std::shared_ptr<Certificate> Certificate::fromFiles(const std::string &certFile, const std::string &keyFile,
						    const std::optional<std::string> &pass)
{
	auto open = [](const std::string &path) {
		std::unique_ptr<FILE, int (*)(FILE *)> file(std::fopen(path.c_str(), "r"), &std::fclose);
		if (!file)
			throw std::runtime_error("Unable to open " + path);
		return file;
	};
	auto certFp = open(certFile);
	X509Ptr x509(PEM_read_X509(certFp.get(), nullptr, nullptr, nullptr));
	auto keyFp = open(keyFile);
	EvpPkeyPtr key(
		PEM_read_PrivateKey(keyFp.get(), nullptr, nullptr, pass ? const_cast<char *>(pass->c_str()) : nullptr));
	if (!x509 || !key)
		throw std::runtime_error("Unable to read the certificate or key PEM file");
	return std::shared_ptr<Certificate>(new Certificate(std::move(x509), std::move(key)));
}

std::string Certificate::fingerprintOf(X509 *cert)
{
	unsigned char digest[EVP_MAX_MD_SIZE];
	unsigned int size = 0;
	if (!X509_digest(cert, EVP_sha256(), digest, &size))
		throw std::runtime_error("Unable to compute the certificate fingerprint");
	static const char hex[] = "0123456789ABCDEF";
	std::string out;
	for (unsigned i = 0; i < size; ++i) {
		if (i)
			out += ':';
		out += hex[digest[i] >> 4];
		out += hex[digest[i] & 0xF];
	}
	return out;
}

} // namespace rtc::impl
