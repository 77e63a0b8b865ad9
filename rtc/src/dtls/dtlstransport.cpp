#include "dtls/dtlstransport.hpp"

#include "core/log.hpp"
#include "srtp/srtpsession.hpp"

#include <openssl/err.h>
#include <openssl/srtp.h>

#include <stdexcept>

namespace rtc::impl {

namespace {

std::string opensslError()
{
	char buf[256] = "unknown error";
	if (unsigned long err = ERR_get_error())
		ERR_error_string_n(err, buf, sizeof(buf));
	ERR_clear_error();
	return buf;
}

constexpr const char *kExporterLabel = "EXTRACTOR-dtls_srtp";

} // namespace

DtlsTransport::DtlsTransport(std::shared_ptr<Certificate> certificate, bool client, std::string expectedFingerprint,
			     size_t mtu, Callbacks callbacks)
    : mCertificate(std::move(certificate)), mClient(client), mExpectedFingerprint(std::move(expectedFingerprint)),
      mCallbacks(std::move(callbacks))
{
	mCtx.reset(SSL_CTX_new(DTLS_method()));
	if (!mCtx)
		throw std::runtime_error("SSL_CTX_new failed: " + opensslError());
	SSL_CTX_set_min_proto_version(mCtx.get(), DTLS1_2_VERSION);
	SSL_CTX_set_options(mCtx.get(), SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET);
	SSL_CTX_set_cipher_list(mCtx.get(), "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
					    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256:"
					    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA");
	// The peer's certificate is self-signed: it is authenticated by its fingerprint instead.
	SSL_CTX_set_verify(mCtx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, &DtlsTransport::verifyAccept);
	if (SSL_CTX_use_certificate(mCtx.get(), mCertificate->x509()) != 1 ||
	    SSL_CTX_use_PrivateKey(mCtx.get(), mCertificate->privateKey()) != 1 ||
	    SSL_CTX_check_private_key(mCtx.get()) != 1)
		throw std::runtime_error("Unable to use the certificate: " + opensslError());

	mSsl.reset(SSL_new(mCtx.get()));
	if (!mSsl)
		throw std::runtime_error("SSL_new failed: " + opensslError());

	// Reads come from a memory buffer filled one datagram at a time; writes go straight out
	// through a BIO whose every write is one datagram.
	mWriteMethod.reset(BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "rtc-dtls-out"));
	BIO_meth_set_write(mWriteMethod.get(), &DtlsTransport::bioWrite);
	BIO_meth_set_ctrl(mWriteMethod.get(), &DtlsTransport::bioCtrl);
	BIO_meth_set_create(mWriteMethod.get(), [](BIO *bio) {
		BIO_set_init(bio, 1);
		return 1;
	});
	BIO *writeBio = BIO_new(mWriteMethod.get());
	BIO_set_data(writeBio, this);
	mReadBio = BIO_new(BIO_s_mem());
	BIO_set_mem_eof_return(mReadBio, -1);
	SSL_set_bio(mSsl.get(), mReadBio, writeBio);

	SSL_set_mtu(mSsl.get(), long(mtu));
	if (mClient)
		SSL_set_connect_state(mSsl.get());
	else
		SSL_set_accept_state(mSsl.get());
}

void DtlsTransport::warmUp()
{
	const SslCtxPtr unused(SSL_CTX_new(DTLS_method()));
}

DtlsTransport::~DtlsTransport()
{
	// The write BIO points back at us; make sure nothing is sent while tearing down.
	if (mSsl)
		BIO_set_data(SSL_get_wbio(mSsl.get()), nullptr);
}

int DtlsTransport::verifyAccept(int, X509_STORE_CTX *)
{
	return 1;
}

int DtlsTransport::bioWrite(BIO *bio, const char *data, int size)
{
	auto *self = static_cast<DtlsTransport *>(BIO_get_data(bio));
	if (self && self->mCallbacks.send && size > 0)
		self->mCallbacks.send(reinterpret_cast<const std::byte *>(data), size_t(size));
	return size;
}

long DtlsTransport::bioCtrl(BIO *, int cmd, long, void *)
{
	switch (cmd) {
	case BIO_CTRL_FLUSH:
		return 1;
	case BIO_CTRL_DGRAM_QUERY_MTU:
	case BIO_CTRL_WPENDING:
	case BIO_CTRL_PENDING:
	case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD:
		return 0;
	default:
		return 0;
	}
}

void DtlsTransport::start()
{
	if (mState != State::Idle)
		return;
	if (!beginHandshake())
		return;
	log(LogLevel::Debug, "DTLS handshake started");
	continueHandshake();
}

void DtlsTransport::incoming(const std::byte *data, size_t size)
{
	if (mState == State::Failed || mState == State::Closed || size == 0)
		return;
	BIO_write(mReadBio, data, int(size));
	if (mState == State::Idle) {
		// the peer started first
		if (!beginHandshake())
			return;
		log(LogLevel::Debug, "DTLS handshake started by the peer");
	}
	if (mState == State::Handshaking)
		continueHandshake();
	if (mState == State::Connected)
		drainApplicationData();
}

void DtlsTransport::handleTimeout()
{
	if (mState != State::Handshaking)
		return;
	if (DTLSv1_handle_timeout(mSsl.get()) < 0)
		fail("DTLS handshake timed out");
}

void DtlsTransport::close()
{
	if (mState == State::Connected)
		SSL_shutdown(mSsl.get());
	mState = State::Closed;
}

bool DtlsTransport::beginHandshake()
{
	mState = State::Handshaking;
	const char *profiles =
		SrtpSession::supportsGcm() ? "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80" : "SRTP_AES128_CM_SHA1_80";
	if (SSL_set_tlsext_use_srtp(mSsl.get(), profiles) != 0) {
		fail("Unable to enable use_srtp: " + opensslError());
		return false;
	}
	return true;
}

void DtlsTransport::continueHandshake()
{
	int ret = SSL_do_handshake(mSsl.get());
	if (ret == 1) {
		onHandshakeDone();
		return;
	}
	int err = SSL_get_error(mSsl.get(), ret);
	if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
		fail("DTLS handshake failed: " + opensslError());
}

void DtlsTransport::onHandshakeDone()
{
	log(LogLevel::Debug, "DTLS handshake done");
	X509Ptr peer(SSL_get1_peer_certificate(mSsl.get()));
	if (!peer)
		return fail("The peer presented no certificate");
	if (!mExpectedFingerprint.empty() && Certificate::fingerprintOf(peer.get()) != mExpectedFingerprint)
		return fail("The peer's certificate does not match the fingerprint of its description");

	const SRTP_PROTECTION_PROFILE *profile = SSL_get_selected_srtp_profile(mSsl.get());
	if (!profile)
		return fail("The peer negotiated no SRTP protection profile");

	SrtpKeys keys;
	size_t keyLen = 16, saltLen = 14;
	if (profile->id == SRTP_AEAD_AES_128_GCM) {
		keys.profile = SrtpProfile::AeadAes128Gcm;
		saltLen = 12;
	} else if (profile->id != SRTP_AES128_CM_SHA1_80) {
		return fail(std::string("Unsupported SRTP profile ") + profile->name);
	}

	// client key | server key | client salt | server salt
	std::vector<uint8_t> material(2 * (keyLen + saltLen));
	if (SSL_export_keying_material(mSsl.get(), material.data(), material.size(), kExporterLabel,
				       std::char_traits<char>::length(kExporterLabel), nullptr, 0, 0) != 1)
		return fail("Unable to export SRTP keys: " + opensslError());
	auto keyOf = [&](bool client) {
		std::vector<uint8_t> key(material.begin() + (client ? 0 : keyLen),
					 material.begin() + (client ? keyLen : 2 * keyLen));
		auto salt = material.begin() + 2 * keyLen + (client ? 0 : saltLen);
		key.insert(key.end(), salt, salt + saltLen);
		return key;
	};
	keys.local = keyOf(mClient);
	keys.remote = keyOf(!mClient);

	mState = State::Connected;
	log(LogLevel::Debug, "DTLS-SRTP keys exported");
	if (mCallbacks.connected)
		mCallbacks.connected(std::move(keys));
	drainApplicationData();
}

void DtlsTransport::drainApplicationData()
{
	// No application data is expected; reading processes alerts such as close_notify.
	char buf[2048];
	while (true) {
		int ret = SSL_read(mSsl.get(), buf, sizeof(buf));
		if (ret > 0)
			continue;
		int err = SSL_get_error(mSsl.get(), ret);
		if (err == SSL_ERROR_ZERO_RETURN) {
			mState = State::Closed;
			if (mCallbacks.closed)
				mCallbacks.closed();
		}
		ERR_clear_error();
		return;
	}
}

void DtlsTransport::fail(const std::string &reason)
{
	if (mState == State::Failed)
		return;
	mState = State::Failed;
	if (mCallbacks.failed)
		mCallbacks.failed(reason);
}

} // namespace rtc::impl
