// Two peer connections in one process whose signalling is wired directly to each other.
#pragma once

#include <rtc/peerconnection.hpp>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

namespace coretest {

using namespace std::chrono_literals;

// Polls `done` until it holds or `timeout` passes.
bool waitFor(const std::function<bool()> &done, std::chrono::milliseconds timeout = 10s);

struct PeerPair {
	explicit PeerPair(rtc::Configuration configA = {}, rtc::Configuration configB = {});
	~PeerPair();

	// Descriptions and candidates of each side go straight to the other.
	void wire();
	bool waitConnected(std::chrono::milliseconds timeout = 10s) const;
	std::vector<std::shared_ptr<rtc::Track>> remoteTracksOfB() const;

	std::shared_ptr<rtc::PeerConnection> a, b;

	mutable std::mutex mutex;
	std::vector<std::shared_ptr<rtc::Track>> tracksOfB; // reported by b's onTrack
	int descriptionsOfA = 0, descriptionsOfB = 0;
};

// A video and an audio section as the application would add them.
rtc::Description::Video videoSection(const std::string &mid, uint32_t ssrc, int payloadType = 102,
				     rtc::Description::Direction dir = rtc::Description::Direction::SendRecv);
rtc::Description::Audio audioSection(const std::string &mid, uint32_t ssrc, int payloadType = 111,
				     rtc::Description::Direction dir = rtc::Description::Direction::SendRecv);

// An RTP packet with the given header fields and `size` bytes of patterned payload.
rtc::binary rtpPacket(uint8_t payloadType, uint16_t seq, uint32_t timestamp, uint32_t ssrc, size_t size);
// The header fields and payload of an RTP packet: a connection adds its transport-wide sequence
// number extension on the way, the rest arrives as sent.
std::tuple<uint8_t, uint16_t, uint32_t, uint32_t, rtc::binary> rtpContent(const rtc::binary &packet);

// Collects what a track delivers.
struct Received {
	void attach(const std::shared_ptr<rtc::Track> &track);
	size_t count() const;
	std::vector<rtc::binary> messages() const;
	std::vector<std::pair<rtc::binary, rtc::FrameInfo>> frames() const;

	mutable std::mutex mutex;
	std::vector<rtc::binary> rawMessages;
	std::vector<std::pair<rtc::binary, rtc::FrameInfo>> rawFrames;
};

} // namespace coretest
