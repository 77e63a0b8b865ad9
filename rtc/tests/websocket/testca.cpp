/*
 * Makes a self-signed CA and a server certificate issued by it with OpenSSL, and leaves them on
 * disk for a TLS server and its client. The constructor creates the folder, then the CA pair, then
 * the server pair, since issuing needs the CA's certificate and key. The CA's private key is never
 * written and goes away when the constructor returns. Steps passed through check() throw with a
 * short name of what failed.
 */
#include "testca.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <memory>
#include <stdexcept>

namespace wstest {

namespace {

// One overload per OpenSSL type lets a single deleter serve every smart pointer here.
struct Deleter {
	void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
	void operator()(X509 *p) const { X509_free(p); }
	void operator()(X509_EXTENSION *p) const { X509_EXTENSION_free(p); }
	void operator()(BIO *p) const { BIO_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter>;
using Cert = std::unique_ptr<X509, Deleter>;

void check(bool ok, const char *what)
{
	if (!ok)
		throw std::runtime_error(std::string("test CA: ") + what);
}

Key makeKey()
{
	Key key(EVP_EC_gen("P-256"));
	check(bool(key), "key generation");
	return key;
}

// The value uses OpenSSL's configuration syntax, such as "critical,CA:TRUE". X509_add_ext() stores
// a copy, so the extension made here is still freed on return.
void addExtension(X509 *cert, X509 *issuer, int nid, const char *value)
{
	X509V3_CTX ctx;
	X509V3_set_ctx_nodb(&ctx);
	X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
	std::unique_ptr<X509_EXTENSION, Deleter> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
	check(ext && X509_add_ext(cert, ext.get(), -1), "extension");
}

// A null issuer makes a self-signed CA certificate; otherwise the result is a server certificate
// for the name given.
Cert makeCert(EVP_PKEY *key, const std::string &commonName, X509 *issuer, EVP_PKEY *issuerKey, long serial)
{
	Cert cert(X509_new());
	// The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
	X509_set_version(cert.get(), 2);
	ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
	X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
	X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
	X509_set_pubkey(cert.get(), key);
	X509_NAME *name = X509_get_subject_name(cert.get());
	X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
				   reinterpret_cast<const unsigned char *>(commonName.c_str()), -1, -1, 0);
	X509 *signer = issuer ? issuer : cert.get();
	// The subject must be filled in before this, because a self-signed certificate copies its own
	// subject as issuer.
	X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
	if (!issuer) {
		addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
		addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
	} else {
		addExtension(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
		addExtension(cert.get(), signer, NID_subject_alt_name, ("DNS:" + commonName).c_str());
		addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
	}
	// Signing comes last since the signature covers everything set above. X509_sign() returns the
	// signature's size, or 0 on failure.
	check(X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "signing");
	return cert;
}

void writePem(const std::string &path, X509 *cert, EVP_PKEY *key)
{
	std::unique_ptr<BIO, Deleter> bio(BIO_new_file(path.c_str(), "w"));
	check(bool(bio), "file");
	if (cert)
		check(PEM_write_bio_X509(bio.get(), cert), "write certificate");
	if (key)
		check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr), "write key");
}

} // namespace

TestCa::TestCa(const std::string &dnsName)
{
	std::string pattern = (std::filesystem::temp_directory_path() / "rtc-test-ca-XXXXXX").string();
	// mkdtemp() replaces the X characters in place, so the string must be writable and holds the
	// real folder name afterwards.
	check(mkdtemp(pattern.data()) != nullptr, "temporary folder");
	mDir = pattern;
	mCaFile = mDir + "/ca.pem";
	mCertFile = mDir + "/server.pem";
	mKeyFile = mDir + "/server.key";

	auto caKey = makeKey();
	auto ca = makeCert(caKey.get(), "rtc test CA", nullptr, nullptr, 1);
	auto serverKey = makeKey();
	auto server = makeCert(serverKey.get(), dnsName, ca.get(), caKey.get(), 2);
	writePem(mCaFile, ca.get(), nullptr);
	writePem(mCertFile, server.get(), nullptr);
	writePem(mKeyFile, nullptr, serverKey.get());
}

TestCa::~TestCa()
{
	// The overload with an error code keeps a failed removal from throwing out of the destructor.
	std::error_code ignored;
	std::filesystem::remove_all(mDir, ignored);
}

} // namespace wstest
