// The SRTP protection profile and master keys exported from a DTLS handshake (RFC 5764 4.2).
#pragma once

#include <cstdint>
#include <vector>

namespace rtc::impl {

enum class SrtpProfile { Aes128CmSha1_80, AeadAes128Gcm };

struct SrtpKeys {
	SrtpProfile profile = SrtpProfile::Aes128CmSha1_80;
	std::vector<uint8_t> local;  // master key followed by master salt, for what we send
	std::vector<uint8_t> remote; // the same for what we receive
};

} // namespace rtc::impl
