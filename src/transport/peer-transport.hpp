// One WebRTC peer connection with a sendrecv H.264 and a sendrecv Opus track. Hides every library
// detail from the session, the sender and the dock.
#pragma once

#include "encoded-frame.hpp"
#include "ice-server-entry.hpp"
#include "transport-stats.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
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
	// The peer asked for a key frame of the video this side sends.
	using KeyFrameRequestHandler = std::function<void()>;
	// The bitrate in bit/s the path is estimated to carry for everything this side sends.
	using TargetBitrateHandler = std::function<void(uint32_t bitrate)>;

	PeerTransport();
	~PeerTransport();
	PeerTransport(const PeerTransport &) = delete;
	PeerTransport &operator=(const PeerTransport &) = delete;

	// Starts, in the background, the work the process's first connection would otherwise wait for
	// (its certificate and the SRTP library), so that a link comes up sooner. Returns at once;
	// any state, harmless to repeat. The destructor waits for it.
	void prepare();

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

	// Any thread: the received picture is broken (a decoder error). The peer is asked for a key
	// frame with the next received video packet, and again until one arrives, spaced by the round
	// trip. Gaps that retransmission does not fill and a stream that starts without a key frame
	// are noticed by the transport itself.
	void request_key_frame();

	// An empty function object uninstalls. Handlers run on library threads (the local description
	// may also come on the thread that asked for it), never under the lock.
	void set_local_description_handler(DescriptionHandler handler);
	void set_local_candidate_handler(CandidateHandler handler);
	void set_state_handler(StateHandler handler);
	void set_video_frame_handler(FrameHandler handler);
	void set_audio_frame_handler(FrameHandler handler);
	// Requests are coalesced: after one call, none follows until a key frame has been sent
	// (send_video_frame with keyframe set), or a second has passed without one.
	void set_key_frame_request_handler(KeyFrameRequestHandler handler);
	// Called when the estimate moves by 2 % or more, and about once a second while the peer
	// reports arrivals (transport-cc feedback). Never called with a peer that does not report them,
	// nor when the plug-in is built against a WebRTC library without the estimate: the sender then
	// keeps its profile's rate.
	void set_target_bitrate_handler(TargetBitrateHandler handler);

private:
	// Tests reach the private steps (URL reading, the live tracks) through this.
	friend class PeerTransportTestAccess;

	// Everything that names the WebRTC library (peer-transport-impl.hpp).
	class Impl;
	std::unique_ptr<Impl> impl;
};

} // namespace korvan
