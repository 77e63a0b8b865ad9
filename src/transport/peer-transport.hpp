// One WebRTC peer connection with a sendrecv H.264 and a sendrecv Opus track. Hides every library
// detail from the session, the sender and the dock.
#pragma once

#include "encoded-frame.hpp"
#include "ice-server-entry.hpp"
#include "transport-stats.hpp"

#include <rtc/peerconnection.hpp>
#include <rtc/rtppacketizationconfig.hpp>
#include <rtc/track.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace korvan {

class PeerTransport {
public:
	// type is "offer" or "answer"; sdp has "\r\n" line ends.
	using DescriptionHandler = std::function<void(const std::string &type, const std::string &sdp)>;
	// candidate in the "candidate:" form without "a="; mid "0" when the library has none.
	using CandidateHandler = std::function<void(const std::string &candidate, const std::string &mid)>;
	// "ready", "new", "connecting", "connected", "disconnected", "failed", "closed" or "unknown".
	using StateHandler = std::function<void(const std::string &state)>;

	PeerTransport() = default;
	~PeerTransport();
	PeerTransport(const PeerTransport &) = delete;
	PeerTransport &operator=(const PeerTransport &) = delete;

	// Only while stopped; the list is kept across stop.
	void configure(std::vector<IceServerEntry> servers);
	void start();
	// Harmless while stopped. No event of the old connection reaches a handler afterwards.
	void stop();

	// Negotiation; each throws std::logic_error while stopped.
	void create_offer();
	void set_remote_description(const std::string &type, const std::string &sdp);
	void add_remote_candidate(const std::string &candidate, const std::string &mid);

	bool is_connected();
	TransportStats snapshot_stats();

	// Any thread, any time; the data is copied. False when dropped or refused by the library.
	bool send_video_frame(const std::byte *data, size_t size, double timestamp, bool keyframe);
	bool send_audio_frame(const std::byte *data, size_t size, double timestamp);

	// An empty function object uninstalls. Handlers run on library threads (the local description
	// may also come on the thread that asked for it), never under the lock.
	void set_local_description_handler(DescriptionHandler handler);
	void set_local_candidate_handler(CandidateHandler handler);
	void set_state_handler(StateHandler handler);
	void set_video_frame_handler(FrameHandler handler);
	void set_audio_frame_handler(FrameHandler handler);

private:
	// Tests reach the private steps (URL reading, the live tracks) through this.
	friend class PeerTransportTestAccess;

	enum class Kind { Video, Audio };
	enum class Path { Negotiated, Incoming };

	static rtc::IceServer to_ice_server(const IceServerEntry &entry);
	static std::string state_name(rtc::PeerConnection::State state);
	static uint32_t random_ssrc();

	std::shared_ptr<rtc::PeerConnection> current_connection();
	void install_callbacks();
	void notify_state(const std::string &name);
	void create_outgoing_tracks();
	void add_outgoing_track(rtc::PeerConnection &pc, Kind kind, const rtc::Description::Media &description,
				const std::shared_ptr<rtc::RtpPacketizationConfig> &config,
				const std::shared_ptr<rtc::MediaHandler> &packetizer,
				const std::shared_ptr<rtc::MediaHandler> &depacketizer);
	void attach_incoming_track(const std::shared_ptr<rtc::Track> &track);
	void deliver_frame(Kind kind, Path path, rtc::binary data, const rtc::FrameInfo &info);
	bool send_frame(Kind kind, const std::byte *data, size_t size, double timestamp);

	std::mutex mutex;
	std::vector<IceServerEntry> ice_servers;
	std::shared_ptr<rtc::PeerConnection> peer_connection;
	std::shared_ptr<rtc::Track> video_track;
	std::shared_ptr<rtc::Track> audio_track;
	std::shared_ptr<rtc::Track> remote_video_track;
	std::shared_ptr<rtc::Track> remote_audio_track;
	DescriptionHandler on_local_description;
	CandidateHandler on_local_candidate;
	StateHandler on_state;
	FrameHandler on_video_frame;
	FrameHandler on_audio_frame;
	std::atomic<bool> first_video_frame_seen{false};
	std::atomic<bool> first_audio_frame_seen{false};
	std::atomic<uint64_t> bytes_sent{0};
	std::atomic<uint64_t> bytes_received{0};
};

} // namespace korvan
