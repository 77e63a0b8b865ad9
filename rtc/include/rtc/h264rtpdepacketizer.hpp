// H.264 over RTP (RFC 6184) in, one access unit per RTP timestamp out, every NAL unit preceded by
// the chosen separator (a 4-byte start code by default). Packets are put back in order first;
// loss costs only the frame it hits, which keeps its whole NAL units.
#pragma once

#include "nalunit.hpp"
#include "rtpdepacketizer.hpp"

#include <mutex>

namespace rtc {

namespace impl {
class RtpReorderBuffer;
class H264FrameAssembler;
} // namespace impl

class RTC_CPP_EXPORT H264RtpDepacketizer final : public RtpDepacketizer {
public:
	using Separator = NalUnit::Separator;

	inline static const uint32_t ClockRate = 90000;

	explicit H264RtpDepacketizer(Separator separator = Separator::StartSequence);
	~H264RtpDepacketizer() override;

protected:
	void depacketize(message_ptr packet, const RtpHeader &header, message_vector &frames) override;

private:
	std::mutex mMutex;
	unique_ptr<impl::RtpReorderBuffer> mReorder;
	unique_ptr<impl::H264FrameAssembler> mAssembler;
};

} // namespace rtc
