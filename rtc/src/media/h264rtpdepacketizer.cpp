#include "rtc/h264rtpdepacketizer.hpp"

#include "media/h264frameassembler.hpp"
#include "media/rtpreorderbuffer.hpp"

namespace rtc {

H264RtpDepacketizer::H264RtpDepacketizer(Separator separator)
    : RtpDepacketizer(ClockRate), mReorder(std::make_unique<impl::RtpReorderBuffer>()),
      mAssembler(std::make_unique<impl::H264FrameAssembler>(separator))
{
}

H264RtpDepacketizer::~H264RtpDepacketizer() = default;

void H264RtpDepacketizer::depacketize(message_ptr packet, const RtpHeader &header, message_vector &frames)
{
	std::vector<impl::AssembledFrame> assembled;
	{
		std::lock_guard<std::mutex> lock(mMutex);
		const auto now = impl::RtpReorderBuffer::clock::now();
		for (const auto &ordered : mReorder->push(std::move(packet), header, now))
			mAssembler->push(ordered, assembled);
	}
	for (auto &frame : assembled)
		frames.push_back(makeFrame(std::move(frame.data), frame.timestamp, frame.payloadType));
}

} // namespace rtc
