/*
 * Random NAL units are built, joined into one access unit and sent through an outgoing chain as a
 * timed frame; the resulting packets can then be fed one at a time to an incoming chain to get
 * frames back. The caller owns the random generator, so a fixed seed repeats the same bytes.
 * Messages that a chain hands to its send callback go to `sent` or, when that is null, are
 * dropped.
 */
#include "mediatesthelpers.hpp"

namespace mediatest {

binary makeNal(uint8_t header, size_t size, std::mt19937 &random)
{
	binary nal(size);
	nal[0] = std::byte(header);
	// Bytes 1..255 only, so that no start code can appear inside the body.
	std::uniform_int_distribution<int> value(1, 255);
	for (size_t i = 1; i < size; ++i)
		nal[i] = std::byte(value(random));
	return nal;
}

binary joinNals(const std::vector<binary> &nals, const std::vector<int> &codeLengths)
{
	binary out;
	for (size_t i = 0; i < nals.size(); ++i) {
		// The lengths repeat when there are fewer of them than NAL units: {3, 4} gives 3, 4, 3.
		const int code = codeLengths[i % codeLengths.size()];
		if (code == 0) {
			const size_t n = nals[i].size();
			out.insert(out.end(),
				   {std::byte(n >> 24), std::byte(n >> 16), std::byte(n >> 8), std::byte(n)});
		} else {
			out.insert(out.end(), size_t(code - 1), std::byte(0));
			out.push_back(std::byte(1));
		}
		out.insert(out.end(), nals[i].begin(), nals[i].end());
	}
	return out;
}

binary withLongStartCodes(const std::vector<binary> &nals)
{
	return joinNals(nals, {4});
}

rtc::message_vector sendFrame(rtc::MediaHandler &chain, const binary &frame, double seconds, rtc::message_vector *sent)
{
	auto message = rtc::make_message(frame.begin(), frame.end(), rtc::Message::Binary,
					 std::make_shared<rtc::FrameInfo>(std::chrono::duration<double>(seconds)));
	rtc::message_vector messages{message};
	chain.outgoingChain(messages, [sent](rtc::message_ptr packet) {
		if (sent)
			sent->push_back(packet);
	});
	return messages;
}

rtc::message_vector receivePackets(rtc::MediaHandler &chain, const rtc::message_vector &packets,
				   rtc::message_vector *sent)
{
	rtc::message_vector frames;
	for (const auto &packet : packets) {
		// The chain gets a copy, so a handler that changes the message leaves the caller's packet
		// as it was.
		rtc::message_vector messages{std::make_shared<rtc::Message>(*packet)};
		chain.incomingChain(messages, [sent](rtc::message_ptr out) {
			if (sent)
				sent->push_back(out);
		});
		for (auto &message : messages)
			if (message->frameInfo)
				frames.push_back(message);
	}
	return frames;
}

rtc::message_vector rtpOnly(const rtc::message_vector &packets)
{
	rtc::message_vector rtp;
	for (const auto &packet : packets)
		if (!rtc::IsRtcp(*packet))
			rtp.push_back(packet);
	return rtp;
}

} // namespace mediatest
