#include "srtp/srtpsession.hpp"

#include <srtp2/cipher.h>

#include <dlfcn.h>

#include <mutex>
#include <stdexcept>
#include <string>

namespace rtc::impl {

void SrtpSession::initialise()
{
	static std::once_flag once;
	std::call_once(once, [] {
		// With an NSS crypto back end (Debian's build) libsrtp loads NSS for each cipher it
		// allocates and unloads it with the last one: srtp_init()'s self-tests and every
		// connection's first session would load it anew, tens of milliseconds each time. One
		// cipher kept for the process keeps it loaded. Its type is looked up at run time, as
		// libsrtp's headers do not declare it; without it all works, only slower.
		static srtp_cipher_t *keepLoaded = nullptr;
		const auto *aesCm = static_cast<const srtp_cipher_type_t *>(dlsym(RTLD_DEFAULT, "srtp_aes_icm_128"));
		if (aesCm &&
		    srtp_cipher_type_alloc(aesCm, &keepLoaded, SRTP_AES_ICM_128_KEY_LEN_WSALT, 0) != srtp_err_status_ok)
			keepLoaded = nullptr;
		const auto status = srtp_init();
		if (status != srtp_err_status_ok)
			throw std::runtime_error("srtp_init failed");
	});
}

SrtpSession::SrtpPtr SrtpSession::create(SrtpProfile profile, const std::vector<uint8_t> &key, bool outbound)
{
	initialise();
	srtp_policy_t policy{};
	if (profile == SrtpProfile::AeadAes128Gcm) {
		srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
		srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
	} else {
		srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
		srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
	}
	policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
	policy.key = const_cast<unsigned char *>(key.data());
	policy.window_size = 1024;
	// NACK answers resend a packet with its original sequence number.
	policy.allow_repeat_tx = 1;
	srtp_t session = nullptr;
	if (auto err = srtp_create(&session, &policy); err != srtp_err_status_ok)
		throw std::runtime_error("srtp_create failed with status " + std::to_string(int(err)));
	return SrtpPtr(session);
}

SrtpSession::SrtpSession(const SrtpKeys &keys)
    : mOut(create(keys.profile, keys.local, true)), mIn(create(keys.profile, keys.remote, false))
{
}

bool SrtpSession::supportsGcm()
{
	static const bool supported = [] {
		// libsrtp has GCM only when built with a crypto back end, and exports its cipher type
		// then: that answers without waiting for the initialisation. Without the symbol (a static
		// libsrtp, say) a session tells.
		if (dlsym(RTLD_DEFAULT, "srtp_aes_gcm_128"))
			return true;
		try {
			create(SrtpProfile::AeadAes128Gcm, std::vector<uint8_t>(28, 1), true);
			return true;
		} catch (const std::exception &) {
			return false; // no GCM in this build; a failed initialisation shows when keys are set
		}
	}();
	return supported;
}

bool SrtpSession::protect(std::vector<std::byte> &packet, bool rtcp)
{
	const size_t size = packet.size();
	packet.resize(size + MaxOverhead);
	const size_t encrypted = protect(packet.data(), size, rtcp);
	packet.resize(encrypted ? encrypted : size);
	return encrypted > 0;
}

size_t SrtpSession::protect(std::byte *buffer, size_t size, bool rtcp)
{
	int length = int(size);
	std::lock_guard<std::mutex> lock(mOutMutex);
	auto err = rtcp ? srtp_protect_rtcp(mOut.get(), buffer, &length) : srtp_protect(mOut.get(), buffer, &length);
	return err == srtp_err_status_ok ? size_t(length) : 0;
}

bool SrtpSession::unprotect(std::vector<std::byte> &packet, bool rtcp)
{
	int size = int(packet.size());
	std::lock_guard<std::mutex> lock(mInMutex);
	auto err = rtcp ? srtp_unprotect_rtcp(mIn.get(), packet.data(), &size)
			: srtp_unprotect(mIn.get(), packet.data(), &size);
	if (err != srtp_err_status_ok)
		return false;
	packet.resize(size_t(size));
	return true;
}

} // namespace rtc::impl
