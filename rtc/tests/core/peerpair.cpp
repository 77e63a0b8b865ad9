/*
 * Connects two peer connections inside one test process and records what they deliver. The
 * constructor registers b's track callback; wire() must run before negotiation starts, or the
 * early descriptions and candidates are not passed on. Callbacks fill lists and counters under a
 * mutex, and the accessors return copies, so a test can look while data is still arriving. The RTP
 * helpers build packets and take them apart for comparison.
 */
#include "peerpair.hpp"

#include "rtc/rtp.hpp"

namespace coretest {

bool waitFor(const std::function<bool()> &done, std::chrono::milliseconds timeout)
{
	auto deadline = std::chrono::steady_clock::now() + timeout;
	// The condition is tested before the clock, so one that already holds succeeds even with a
	// zero timeout. It runs without a lock, so it has to do its own locking.
	while (!done()) {
		if (std::chrono::steady_clock::now() > deadline)
			return false;
		std::this_thread::sleep_for(5ms);
	}
	return true;
}

PeerPair::PeerPair(rtc::Configuration configA, rtc::Configuration configB)
    : a(std::make_shared<rtc::PeerConnection>(configA)), b(std::make_shared<rtc::PeerConnection>(configB))
{
	b->onTrack([this](std::shared_ptr<rtc::Track> track) {
		std::lock_guard<std::mutex> lock(mutex);
		tracksOfB.push_back(track);
	});
}

PeerPair::~PeerPair()
{
	// Callbacks go first because they capture this and the mutex. The null check lets a test
	// release either side early.
	for (auto *pc : {&a, &b})
		if (*pc) {
			(*pc)->resetCallbacks();
			(*pc)->close();
		}
}

void PeerPair::wire()
{
	// Strong pointers here would let each connection's callbacks keep the other alive.
	std::weak_ptr<rtc::PeerConnection> wa = a, wb = b;
	a->onLocalDescription([this, wb](rtc::Description d) {
		{
			// Released before the call below: if that fired the other side's callback on this
			// thread, it would lock the same non-recursive mutex.
			std::lock_guard<std::mutex> lock(mutex);
			++descriptionsOfA;
		}
		// Rebuilt from its text, as if it had travelled over a signalling channel.
		if (auto pc = wb.lock())
			pc->setRemoteDescription(rtc::Description(std::string(d), d.typeString()));
	});
	b->onLocalDescription([this, wa](rtc::Description d) {
		{
			std::lock_guard<std::mutex> lock(mutex);
			++descriptionsOfB;
		}
		if (auto pc = wa.lock())
			pc->setRemoteDescription(rtc::Description(std::string(d), d.typeString()));
	});
	a->onLocalCandidate([wb](rtc::Candidate c) {
		if (auto pc = wb.lock())
			pc->addRemoteCandidate(rtc::Candidate(c.candidate(), c.mid()));
	});
	b->onLocalCandidate([wa](rtc::Candidate c) {
		if (auto pc = wa.lock())
			pc->addRemoteCandidate(rtc::Candidate(c.candidate(), c.mid()));
	});
}

bool PeerPair::waitConnected(std::chrono::milliseconds timeout) const
{
	return waitFor(
		[&] {
			return a->state() == rtc::PeerConnection::State::Connected &&
			       b->state() == rtc::PeerConnection::State::Connected;
		},
		timeout);
}

std::vector<std::shared_ptr<rtc::Track>> PeerPair::remoteTracksOfB() const
{
	std::lock_guard<std::mutex> lock(mutex);
	return tracksOfB;
}

namespace {
template <typename Section>
Section section(const std::string &kind, const std::string &mid, uint32_t ssrc, rtc::Description::Direction dir)
{
	Section media(mid, dir);
	// Kind "video" with mid "0" gives the name "video-0".
	media.addSSRC(ssrc, kind + "-" + mid, "stream", kind + "-" + mid);
	return media;
}
} // namespace

rtc::Description::Video videoSection(const std::string &mid, uint32_t ssrc, int payloadType,
				     rtc::Description::Direction dir)
{
	auto video = section<rtc::Description::Video>("video", mid, ssrc, dir);
	video.addH264Codec(payloadType);
	return video;
}

rtc::Description::Audio audioSection(const std::string &mid, uint32_t ssrc, int payloadType,
				     rtc::Description::Direction dir)
{
	auto audio = section<rtc::Description::Audio>("audio", mid, ssrc, dir);
	audio.addOpusCodec(payloadType);
	return audio;
}

std::tuple<uint8_t, uint16_t, uint32_t, uint32_t, rtc::binary> rtpContent(const rtc::binary &packet)
{
	auto header = rtc::RtpHeader::Parse(packet);
	// A packet that does not parse yields zeros and an empty payload.
	if (!header)
		return {};
	// The parsed offset also skips header extensions, so one added on the way does not affect the
	// comparison.
	auto payload = packet.begin() + ptrdiff_t(header->payloadOffset);
	return {header->payloadType, header->seqNumber, header->timestamp, header->ssrc,
		rtc::binary(payload, payload + ptrdiff_t(header->payloadSize))};
}

rtc::binary rtpPacket(uint8_t payloadType, uint16_t seq, uint32_t timestamp, uint32_t ssrc, size_t size)
{
	// 12 bytes of fixed header, with neither extension nor contributing sources.
	rtc::binary p(12 + size);
	p[0] = std::byte(0x80);
	// The top bit of this byte is the RTP marker, so payload types must stay below 128.
	p[1] = std::byte(payloadType);
	p[2] = std::byte(seq >> 8);
	p[3] = std::byte(seq);
	// Network byte order: timestamp 0x01020304 puts 0x01 in p[4] and 0x04 in p[7].
	for (int i = 0; i < 4; ++i) {
		p[4 + i] = std::byte(timestamp >> (24 - 8 * i));
		p[8 + i] = std::byte(ssrc >> (24 - 8 * i));
	}
	// The pattern starts from the sequence number, so neighbouring packets differ: seq 3 starts at
	// 21, seq 4 at 28.
	for (size_t i = 0; i < size; ++i)
		p[12 + i] = std::byte((seq * 7 + i) & 0xFF);
	return p;
}

// The callbacks capture this, so the object must outlive them on the track.
void Received::attach(const std::shared_ptr<rtc::Track> &track)
{
	track->onMessage(
		[this](rtc::binary data) {
			std::lock_guard<std::mutex> lock(mutex);
			rawMessages.push_back(std::move(data));
		},
		nullptr);
	track->onFrame([this](rtc::binary data, rtc::FrameInfo info) {
		std::lock_guard<std::mutex> lock(mutex);
		rawFrames.emplace_back(std::move(data), info);
	});
}

size_t Received::count() const
{
	std::lock_guard<std::mutex> lock(mutex);
	// Both sizes are read under one lock, so the sum belongs to a single moment.
	return rawMessages.size() + rawFrames.size();
}

std::vector<rtc::binary> Received::messages() const
{
	std::lock_guard<std::mutex> lock(mutex);
	return rawMessages;
}

std::vector<std::pair<rtc::binary, rtc::FrameInfo>> Received::frames() const
{
	std::lock_guard<std::mutex> lock(mutex);
	return rawFrames;
}

} // namespace coretest
