#include "srtp/srtpsession.hpp"

#include <mutex>
#include <stdexcept>
#include <string>

namespace rtc::impl {

namespace {

void initLibrary()
{
	static std::once_flag once;
	std::call_once(once, [] {
		if (srtp_init() != srtp_err_status_ok)
			throw std::runtime_error("srtp_init failed");
	});
}

} // namespace

SrtpSession::SrtpPtr SrtpSession::create(SrtpProfile profile, const std::vector<uint8_t> &key, bool outbound)
{
	initLibrary();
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
		try {
			create(SrtpProfile::AeadAes128Gcm, std::vector<uint8_t>(28, 1), true);
			return true;
		} catch (const std::exception &) {
			return false;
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
