// The working part of PeerTransport: the peer connection, its tracks and handler chains, and the
// handlers the owner installed. Only the transport's own sources and its tests include this.
#pragma once

#include "peer-transport.hpp"
#include "video-feedback.hpp"

#include <rtc/peerconnection.hpp>
#include <rtc/rtppacketizationconfig.hpp>
#include <rtc/track.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>

namespace korvan {

class PeerTransport::Impl {
public:
	using DescriptionHandler = PeerTransport::DescriptionHandler;
	using CandidateHandler = PeerTransport::CandidateHandler;
	using StateHandler = PeerTransport::StateHandler;
	using KeyFrameRequestHandler = PeerTransport::KeyFrameRequestHandler;
	using TargetBitrateHandler = PeerTransport::TargetBitrateHandler;

	Impl() = default;
	// Library callbacks capture this; they must be gone before any member is.
	~Impl();

	// The public operations of PeerTransport, with the same contracts.
	void prepare();
	void configure(std::vector<IceServerEntry> servers);
	void start();
	void stop();
	void create_offer();
	void set_remote_description(const std::string &type, const std::string &sdp);
	void add_remote_candidate(const std::string &candidate, const std::string &mid);
	bool is_connected();
	TransportStats snapshot_stats();
	bool send_video_frame(const std::byte *data, size_t size, double timestamp, bool keyframe);
	bool send_audio_frame(const std::byte *data, size_t size, double timestamp);
	void set_local_description_handler(DescriptionHandler handler);
	void set_local_candidate_handler(CandidateHandler handler);
	void set_state_handler(StateHandler handler);
	void set_video_frame_handler(FrameHandler handler);
	void set_audio_frame_handler(FrameHandler handler);
	void request_key_frame();
	void set_key_frame_request_handler(KeyFrameRequestHandler handler);
	void set_target_bitrate_handler(TargetBitrateHandler handler);

	enum class Kind { Video, Audio };
	enum class Path { Negotiated, Incoming };

	static rtc::IceServer to_ice_server(const IceServerEntry &entry);
	static std::string state_name(rtc::PeerConnection::State state);
	static uint32_t random_ssrc();

	std::shared_ptr<rtc::PeerConnection> current_connection();
	void install_callbacks();
	void notify_state(const std::string &name);
	void notify_target_bitrate(uint32_t bitrate);
	void create_outgoing_tracks();
	void add_outgoing_track(rtc::PeerConnection &pc, Kind kind, const rtc::Description::Media &description,
				const std::shared_ptr<rtc::RtpPacketizationConfig> &config,
				const std::shared_ptr<rtc::MediaHandler> &packetizer,
				const std::shared_ptr<rtc::MediaHandler> &depacketizer);
	void attach_incoming_track(const std::shared_ptr<rtc::Track> &track);
	void deliver_frame(Kind kind, Path path, rtc::binary data, const rtc::FrameInfo &info);
	bool send_frame(Kind kind, const std::byte *data, size_t size, double timestamp);
	std::shared_ptr<VideoFeedback> make_video_feedback();
	void peer_asked_for_key_frame();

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
	KeyFrameRequestHandler on_key_frame_request;
	TargetBitrateHandler on_target_bitrate;
	// The key-frame feedback of the negotiated video track and of a video track the peer added.
	std::shared_ptr<VideoFeedback> video_feedback;
	std::shared_ptr<VideoFeedback> remote_video_feedback;
	std::shared_ptr<VideoFeedback::Counters> video_counters;
	// A request was passed on and no key frame has been sent since.
	bool key_frame_pending = false;
	std::chrono::steady_clock::time_point key_frame_pending_since;
	std::atomic<bool> first_video_frame_seen{false};
	std::atomic<bool> first_audio_frame_seen{false};
	std::atomic<uint64_t> bytes_sent{0};
	std::atomic<uint64_t> bytes_received{0};
	std::atomic<uint32_t> target_bitrate{0}; // of the current connection; 0 while unknown
	// The background preparation; its destructor waits for it.
	std::future<void> preparing;
};

} // namespace korvan
