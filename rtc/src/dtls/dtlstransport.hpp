// DTLS 1.2 (RFC 6347) over the ICE transport, used only to agree on SRTP keys (RFC 5764).
// Datagrams go in through incoming() and out through the send callback; all methods are meant
// to be called from the one thread that runs the transport's events.
#pragma once

#include "dtls/certificate.hpp"
#include "dtls/opensslptr.hpp"
#include "srtp/srtpkeys.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace rtc::impl {

class DtlsTransport {
public:
	struct Callbacks {
		std::function<void(const std::byte *data, size_t size)> send;
		std::function<void(SrtpKeys keys)> connected;
		std::function<void(std::string reason)> failed;
		std::function<void()> closed; // the peer sent close_notify
	};

	// `expectedFingerprint` empty disables the check.
	DtlsTransport(std::shared_ptr<Certificate> certificate, bool client, std::string expectedFingerprint,
		      size_t mtu, Callbacks callbacks);
	~DtlsTransport();

	// Makes OpenSSL fetch what a DTLS context needs (a few milliseconds the first time in a
	// process), so that the first transport does not spend them on the ICE thread.
	static void warmUp();

	DtlsTransport(const DtlsTransport &) = delete;
	DtlsTransport &operator=(const DtlsTransport &) = delete;

	// Starts the handshake; the client sends its ClientHello.
	void start();
	void incoming(const std::byte *data, size_t size);
	// Retransmits a lost flight when its timer has expired (RFC 6347 4.2.4).
	void handleTimeout();
	void close();

	bool isClient() const { return mClient; }
	bool isConnected() const { return mState == State::Connected; }
	bool isFinished() const { return mState == State::Connected || mState == State::Failed; }

private:
	enum class State { Idle, Handshaking, Connected, Failed, Closed };

	static int bioWrite(BIO *bio, const char *data, int size);
	static long bioCtrl(BIO *bio, int cmd, long num, void *ptr);
	static int verifyAccept(int preverify, X509_STORE_CTX *ctx);

	// Sets what the handshake offers that is known only once libsrtp has started.
	bool beginHandshake();
	void continueHandshake();
	void onHandshakeDone();
	void fail(const std::string &reason);
	void drainApplicationData();

	std::shared_ptr<Certificate> mCertificate;
	bool mClient;
	std::string mExpectedFingerprint;
	Callbacks mCallbacks;
	State mState = State::Idle;

	BioMethodPtr mWriteMethod;
	SslCtxPtr mCtx;
	SslPtr mSsl;
	BIO *mReadBio = nullptr; // owned by mSsl
};

} // namespace rtc::impl
