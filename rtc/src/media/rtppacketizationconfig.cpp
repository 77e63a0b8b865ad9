#include "rtc/rtppacketizationconfig.hpp"

#include <cmath>
#include <random>
#include <stdexcept>

namespace rtc {

namespace {
template <typename T> T randomValue()
{
	std::random_device device;
	std::uniform_int_distribution<uint32_t> distribution;
	return static_cast<T>(distribution(device));
}
} // namespace

RtpPacketizationConfig::RtpPacketizationConfig(uint32_t ssrc, string cname, uint8_t payloadType, uint32_t clockRate,
					       uint8_t videoOrientationId)
    : ssrc(ssrc), cname(std::move(cname)), payloadType(payloadType), clockRate(clockRate),
      videoOrientationId(videoOrientationId), sequenceNumber(randomValue<uint16_t>()),
      timestamp(randomValue<uint32_t>()), startTimestamp(timestamp)
{
	if (clockRate == 0)
		throw std::invalid_argument("RTP clock rate must not be zero");
}

double RtpPacketizationConfig::timestampToSeconds(uint32_t ts) const
{
	return getSecondsFromTimestamp(ts, clockRate);
}

uint32_t RtpPacketizationConfig::secondsToTimestamp(double seconds) const
{
	return getTimestampFromSeconds(seconds, clockRate);
}

double RtpPacketizationConfig::getSecondsFromTimestamp(uint32_t ts, uint32_t clockRate)
{
	return double(ts) / double(clockRate);
}

uint32_t RtpPacketizationConfig::getTimestampFromSeconds(double seconds, uint32_t clockRate)
{
	// Reduced modulo 2^32 so that negative and huge times wrap as RTP timestamps do.
	constexpr double wrap = 4294967296.0;
	double ticks = std::fmod(std::round(seconds * double(clockRate)), wrap);
	if (std::isnan(ticks))
		return 0;
	if (ticks < 0)
		ticks += wrap;
	return static_cast<uint32_t>(ticks);
}

} // namespace rtc
