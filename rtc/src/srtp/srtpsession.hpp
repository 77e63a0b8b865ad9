// SRTP/SRTCP protection (RFC 3711, RFC 7714) of the packets of one bundled transport: one
// libsrtp session for what we send and one for what we receive, each safe to use from any thread.
#pragma once

#include "srtp/srtpkeys.hpp"

#include <srtp2/srtp.h>

#include <memory>
#include <mutex>
#include <vector>

namespace rtc::impl {

class SrtpSession {
public:
	// Throws std::runtime_error when libsrtp refuses the keys.
	explicit SrtpSession(const SrtpKeys &keys);

	// Initialises libsrtp, once per process (tens of milliseconds; calls meanwhile wait). Throws
	// std::runtime_error when it fails.
	static void initialise();
	// Whether this libsrtp build can do AEAD_AES_128_GCM (it needs a crypto backend); mostly
	// known without initialising libsrtp.
	static bool supportsGcm();

	// Room an encrypted packet needs beyond its plain size (authentication tag, SRTCP index).
	static constexpr size_t MaxOverhead = SRTP_MAX_TRAILER_LEN + 4;

	// Encrypt in place; `packet` grows by the authentication tag. False if libsrtp refused it.
	bool protect(std::vector<std::byte> &packet, bool rtcp);
	// Encrypt `size` plain bytes in `buffer`, which has room for `size + MaxOverhead`. Returns
	// the encrypted size, or 0 if libsrtp refused it.
	size_t protect(std::byte *buffer, size_t size, bool rtcp);
	// Decrypt in place; false for packets that fail authentication or replay checks.
	bool unprotect(std::vector<std::byte> &packet, bool rtcp);

private:
	struct SrtpDeleter {
		void operator()(srtp_ctx_t *session) const { srtp_dealloc(session); }
	};
	using SrtpPtr = std::unique_ptr<srtp_ctx_t, SrtpDeleter>;

	static SrtpPtr create(SrtpProfile profile, const std::vector<uint8_t> &key, bool outbound);

	std::mutex mOutMutex, mInMutex;
	SrtpPtr mOut, mIn;
};

} // namespace rtc::impl
