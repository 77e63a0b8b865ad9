// Configuration, lifecycle, negotiation entry points, state names and statistics.
#include "peer-transport-impl.hpp"

#include "log/duetcast-log.hpp"

#include <rtc/global.hpp>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace korvan {

// Keeps at most one rtc::PeerConnection and takes it through configure, start, negotiation and
// stop; the PeerTransport methods only forward to Impl. One mutex guards the connection, the
// tracks and the installed handlers. Library callbacks copy the handler they need under that mutex
// and call it after unlocking, so a handler may call back into the transport. start builds the
// connection, then its callbacks, then its tracks. stop takes all of them out again, after which
// configure and start may follow for a new connection.
PeerTransport::PeerTransport() : impl(std::make_unique<Impl>()) {}

// Defaulted here, where Impl is a complete type, because the unique_ptr must be able to delete it.
PeerTransport::~PeerTransport() = default;

// The public operations hand over to the implementation.
void PeerTransport::prepare()
{
	impl->prepare();
}

void PeerTransport::configure(std::vector<IceServerEntry> servers)
{
	impl->configure(std::move(servers));
}

void PeerTransport::start()
{
	impl->start();
}

void PeerTransport::stop()
{
	impl->stop();
}

void PeerTransport::create_offer()
{
	impl->create_offer();
}

void PeerTransport::set_remote_description(const std::string &type, const std::string &sdp)
{
	impl->set_remote_description(type, sdp);
}

void PeerTransport::add_remote_candidate(const std::string &candidate, const std::string &mid)
{
	impl->add_remote_candidate(candidate, mid);
}

bool PeerTransport::is_connected()
{
	return impl->is_connected();
}

TransportStats PeerTransport::snapshot_stats()
{
	return impl->snapshot_stats();
}

bool PeerTransport::send_video_frame(const std::byte *data, size_t size, double timestamp, bool keyframe)
{
	return impl->send_video_frame(data, size, timestamp, keyframe);
}

bool PeerTransport::send_audio_frame(const std::byte *data, size_t size, double timestamp)
{
	return impl->send_audio_frame(data, size, timestamp);
}

void PeerTransport::request_key_frame()
{
	impl->request_key_frame();
}

void PeerTransport::set_key_frame_request_handler(KeyFrameRequestHandler handler)
{
	impl->set_key_frame_request_handler(std::move(handler));
}

void PeerTransport::set_target_bitrate_handler(TargetBitrateHandler handler)
{
	impl->set_target_bitrate_handler(std::move(handler));
}

void PeerTransport::set_local_description_handler(DescriptionHandler handler)
{
	impl->set_local_description_handler(std::move(handler));
}

void PeerTransport::set_local_candidate_handler(CandidateHandler handler)
{
	impl->set_local_candidate_handler(std::move(handler));
}

void PeerTransport::set_state_handler(StateHandler handler)
{
	impl->set_state_handler(std::move(handler));
}

void PeerTransport::set_video_frame_handler(FrameHandler handler)
{
	impl->set_video_frame_handler(std::move(handler));
}

void PeerTransport::set_audio_frame_handler(FrameHandler handler)
{
	impl->set_audio_frame_handler(std::move(handler));
}

PeerTransport::Impl::~Impl()
{
	stop();
}

void PeerTransport::Impl::prepare()
{
	std::lock_guard<std::mutex> lock(mutex);
	// Nothing ever takes the future's result, so it stays valid and the preload is started once
	// per transport. If the thread could not be started, the future is still invalid and a later
	// call tries again.
	if (preparing.valid())
		return;
	try {
		// The task captures nothing of the transport, so it needs no lock. It catches its own
		// exceptions because nobody reads the future, where they would vanish unlogged.
		preparing = std::async(std::launch::async, [] {
			try {
				rtc::Preload();
			} catch (const std::exception &e) {
				// Only an early start is lost: the first connection does the same work itself.
				KD_LOG(LOG_WARNING, "WebRTC preparation failed: %s", e.what());
			} catch (...) {
				KD_LOG(LOG_WARNING, "WebRTC preparation failed");
			}
		});
	} catch (const std::system_error &e) {
		KD_LOG(LOG_WARNING, "WebRTC preparation not started: %s", e.what());
	}
}

void PeerTransport::Impl::configure(std::vector<IceServerEntry> servers)
{
	std::lock_guard<std::mutex> lock(mutex);
	// The list is read only when start builds a connection, so a change during a session would
	// have no effect; stop has to come first. The entries themselves are not checked until start.
	if (peer_connection)
		throw std::logic_error("Cannot reconfigure an active transport");
	ice_servers = std::move(servers);
}

rtc::IceServer PeerTransport::Impl::to_ice_server(const IceServerEntry &entry)
{
	// Without a user name the URL goes to the library unparsed, and a credential on its own is
	// ignored.
	if (entry.username.empty())
		return rtc::IceServer(entry.url);

	// With credentials the entry is always a TURN relay, whatever the scheme says.
	const size_t colon = entry.url.find(':');
	if (colon == std::string::npos)
		throw std::invalid_argument("ICE server URL has no scheme");

	// For example "turn:host:3479?transport=tcp" splits into scheme "turn", rest "host:3479" and
	// query "transport=tcp", and ends as host "host", port 3479, TURN over TCP.
	const std::string scheme = entry.url.substr(0, colon);
	std::string rest = entry.url.substr(colon + 1);
	rest.erase(0, rest.find_first_not_of('/'));

	std::string query;
	// The query is cut off before the host is examined, so a colon inside it cannot be mistaken
	// for the port separator.
	if (const size_t question = rest.find('?'); question != std::string::npos) {
		query = rest.substr(question + 1);
		rest.resize(question);
	}

	const bool tls = scheme == "turns";
	unsigned long port = tls ? 5349 : 3478;
	const auto read_port = [&port](const std::string &text) {
		// stoul throws when the text does not start with a number, so "host:" with nothing after
		// the colon is rejected rather than given the default port.
		port = std::stoul(text, nullptr, 10);
		// Narrowing would silently aim at another port.
		if (port > std::numeric_limits<uint16_t>::max())
			throw std::out_of_range("ICE server port is out of range");
	};
	std::string host = rest;
	if (!rest.empty() && rest.front() == '[') {
		// A bracketed IPv6 address, optionally followed by ":port"; the brackets are not the host's.
		const size_t close = rest.find(']');
		if (close == std::string::npos)
			throw std::invalid_argument("ICE server URL has an unterminated IPv6 address");
		// With the closing bracket at index 5, this takes the four characters from index 1 to 4;
		// the colon must then be at index 6 and the port begins at 7.
		host = rest.substr(1, close - 1);
		if (close + 1 < rest.size()) {
			if (rest[close + 1] != ':')
				throw std::invalid_argument("ICE server URL has text after the IPv6 address");
			read_port(rest.substr(close + 2));
		}
	} else if (const size_t port_colon = rest.find(':');
		   port_colon != std::string::npos && port_colon == rest.rfind(':')) {
		// More than one colon is a bare IPv6 address: it stays whole, with the default port.
		host = rest.substr(0, port_colon);
		read_port(rest.substr(port_colon + 1));
	}

	auto relay = rtc::IceServer::RelayType::TurnUdp;
	// The scheme decides first: "turns" means TLS even if the query asks for TCP. The search text
	// is 13 characters long, so the size test only skips queries too short to hold it. Anything
	// else falls back to UDP.
	if (tls)
		relay = rtc::IceServer::RelayType::TurnTls;
	else if (query.size() >= 13 && query.find("transport=tcp") != std::string::npos)
		relay = rtc::IceServer::RelayType::TurnTcp;

	return rtc::IceServer(host, static_cast<uint16_t>(port), entry.username, entry.credential, relay);
}

void PeerTransport::Impl::start()
{
	{
		// This block must end before the calls below it, since each of them locks the same
		// non-recursive mutex.
		std::lock_guard<std::mutex> lock(mutex);
		if (peer_connection)
			throw std::logic_error("Transport is already started");

		rtc::Configuration config;
		// A malformed entry throws here, before peer_connection is set, so the transport still
		// counts as stopped and can be configured again. An exception after the connection is made
		// leaves it in place, and the caller must call stop before the next configure.
		for (const IceServerEntry &entry : ice_servers)
			config.iceServers.push_back(to_ice_server(entry));
		config.forceMediaTransport = true;
		peer_connection = std::make_shared<rtc::PeerConnection>(config);
		// A send that raced the last stop may have counted after stop cleared the counters.
		bytes_sent.store(0);
		bytes_received.store(0);
		target_bitrate.store(0);
		// Replaced before the tracks are created, because make_video_feedback copies this pointer.
		// Feedback left over from an earlier connection goes on counting in its own old object.
		video_counters = std::make_shared<VideoFeedback::Counters>();
		key_frame_pending = false;
	}
	install_callbacks();
	create_outgoing_tracks();
	// Runs the handler on the caller's thread before start returns. "ready" is not a library
	// state; state_name never yields it.
	notify_state("ready");
}

void PeerTransport::Impl::install_callbacks()
{
	const std::shared_ptr<rtc::PeerConnection> pc = current_connection();
	if (!pc)
		return;

	// The callbacks hold a bare this, which is why stop must remove them before the Impl goes.
	// Each looks its handler up when the event arrives, so one installed after start still
	// receives later events.
	pc->onLocalDescription([this](rtc::Description description) {
		DescriptionHandler handler;
		{
			std::lock_guard<std::mutex> lock(mutex);
			handler = on_local_description;
		}
		if (handler)
			handler(description.typeString(), description.generateSdp("\r\n"));
	});
	pc->onLocalCandidate([this](rtc::Candidate candidate) {
		CandidateHandler handler;
		{
			std::lock_guard<std::mutex> lock(mutex);
			handler = on_local_candidate;
		}
		if (!handler)
			return;
		// The peer needs a media id to place the candidate; "0" is the first section.
		const std::string mid = candidate.mid();
		handler(candidate.candidate(), mid.empty() ? "0" : mid);
	});
	pc->onStateChange([this](rtc::PeerConnection::State state) { notify_state(state_name(state)); });
	pc->onTrack([this](std::shared_ptr<rtc::Track> track) { attach_incoming_track(track); });
#ifdef RTC_HAS_TARGET_BITRATE
	// Only the project's own library estimates the path; libdatachannel has no such callback.
	pc->onTargetBitrate([this](unsigned int bitrate) { notify_target_bitrate(bitrate); });
#endif
}

void PeerTransport::Impl::notify_target_bitrate(uint32_t bitrate)
{
	TargetBitrateHandler handler;
	{
		std::lock_guard<std::mutex> lock(mutex);
		// Stored even without a handler, so that snapshot_stats can report it. It stays 0 when the
		// library offers no such callback.
		target_bitrate = bitrate;
		handler = on_target_bitrate;
	}
	if (handler)
		handler(bitrate);
}

// Hands out a shared copy, so the connection outlives a concurrent stop for as long as the caller
// uses it. Callers work on it without the lock, which library callbacks may need meanwhile. Null
// while the transport is stopped.
std::shared_ptr<rtc::PeerConnection> PeerTransport::Impl::current_connection()
{
	std::lock_guard<std::mutex> lock(mutex);
	return peer_connection;
}

void PeerTransport::Impl::notify_state(const std::string &name)
{
	StateHandler handler;
	{
		std::lock_guard<std::mutex> lock(mutex);
		handler = on_state;
	}
	if (handler)
		handler(name);
}

std::string PeerTransport::Impl::state_name(rtc::PeerConnection::State state)
{
	using State = rtc::PeerConnection::State;
	// Without a default label, a compiler that checks switches can point out a state added to the
	// library later; until then such a value reads "unknown".
	switch (state) {
	case State::New:
		return "new";
	case State::Connecting:
		return "connecting";
	case State::Connected:
		return "connected";
	case State::Disconnected:
		return "disconnected";
	case State::Failed:
		return "failed";
	case State::Closed:
		return "closed";
	}
	return "unknown";
}

// Takes everything out under the lock, then detaches and closes it with the lock released. A stop
// before any start, or a second one, finds only null pointers and merely clears the counters. The
// caller must not hold the mutex.
void PeerTransport::Impl::stop()
{
	// The connection's callbacks go first: a track callback still running could otherwise install
	// a track after the tracks below were taken out, with a frame handler that is never removed.
	// resetCallbacks waits for it outside the lock, as the callback takes the lock itself.
	if (const std::shared_ptr<rtc::PeerConnection> current = current_connection())
		current->resetCallbacks();

	std::shared_ptr<rtc::PeerConnection> pc;
	std::shared_ptr<rtc::Track> tracks[4];
	std::shared_ptr<VideoFeedback> feedback[2];
	{
		// All pointers leave in one locked step: a sender either gets its track from before the
		// stop or finds null and returns false.
		std::lock_guard<std::mutex> lock(mutex);
		feedback[0] = std::move(video_feedback);
		feedback[1] = std::move(remote_video_feedback);
		video_feedback.reset();
		remote_video_feedback.reset();
		pc = std::move(peer_connection);
		peer_connection.reset();
		tracks[0] = std::move(video_track);
		tracks[1] = std::move(audio_track);
		tracks[2] = std::move(remote_video_track);
		tracks[3] = std::move(remote_audio_track);
		video_track.reset();
		audio_track.reset();
		remote_video_track.reset();
		remote_audio_track.reset();
	}
	// Detached outside the lock: resetCallbacks waits for a callback in flight, and a frame
	// callback takes the lock to copy its handler.
	for (const auto &track : tracks)
		if (track)
			track->resetCallbacks();
	// Outside the lock as well: a request being passed on takes it.
	for (const auto &f : feedback)
		if (f)
			f->detach();
	if (pc) {
		// Callbacks are removed before close, so the closing is not reported through the state
		// handler as "closed".
		pc->resetCallbacks();
		pc->close();
	}
	// Cleared only now that no frame callback can set them again, so the next connection logs its
	// first frames anew.
	first_video_frame_seen.store(false);
	first_audio_frame_seen.store(false);
	bytes_sent.store(0);
	bytes_received.store(0);
}

void PeerTransport::Impl::create_offer()
{
	const std::shared_ptr<rtc::PeerConnection> pc = current_connection();
	if (!pc)
		throw std::logic_error("Transport is not started");
	// Returns no offer: the description reaches the owner through the local description handler.
	pc->setLocalDescription(rtc::Description::Type::Offer);
}

void PeerTransport::Impl::set_remote_description(const std::string &type, const std::string &sdp)
{
	const std::shared_ptr<rtc::PeerConnection> pc = current_connection();
	if (!pc)
		throw std::logic_error("Transport is not started");
	// For an offer, libdatachannel by default produces the answer itself, and it leaves through
	// the local description handler like an offer does. Malformed SDP throws to the caller.
	pc->setRemoteDescription(rtc::Description(sdp, type));
}

void PeerTransport::Impl::add_remote_candidate(const std::string &candidate, const std::string &mid)
{
	const std::shared_ptr<rtc::PeerConnection> pc = current_connection();
	if (!pc)
		throw std::logic_error("Transport is not started");
	pc->addRemoteCandidate(rtc::Candidate(candidate, mid));
}

bool PeerTransport::Impl::is_connected()
{
	// Asks the library directly, so the result may be ahead of the last state the handler was
	// given.
	std::lock_guard<std::mutex> lock(mutex);
	return peer_connection && peer_connection->state() == rtc::PeerConnection::State::Connected;
}

TransportStats PeerTransport::Impl::snapshot_stats()
{
	std::lock_guard<std::mutex> lock(mutex);
	TransportStats stats;
	// Without a connection the caller gets the defaults, not figures left from the previous one.
	if (!peer_connection)
		return stats;
	// These two count encoded frame bytes passed to the track or delivered from it; the network
	// figures come from the connection's own totals.
	stats.bytes_sent = bytes_sent.load();
	stats.bytes_received = bytes_received.load();
	stats.network_bytes_received = peer_connection->bytesReceived();
	stats.network_bytes_sent = peer_connection->bytesSent();
	stats.target_bitrate = target_bitrate.load();
#ifdef RTC_HAS_LOSS_FRACTION
	// Only the project's own library reads the peer's reports out for the application.
	if (const auto loss = peer_connection->lossFraction())
		stats.loss_fraction = *loss;
#endif
	stats.video_track_open = video_track && video_track->isOpen();
	stats.audio_track_open = audio_track && audio_track->isOpen();
	rtc::Candidate local, remote;
	// One relayed end is enough to call the path relayed. Until a pair is selected, the path keeps
	// its default.
	if (peer_connection->getSelectedCandidatePair(&local, &remote)) {
		const bool relayed =
			local.type() == rtc::Candidate::Type::Relayed || remote.type() == rtc::Candidate::Type::Relayed;
		stats.path = relayed ? LinkPath::Relayed : LinkPath::Direct;
	}
	uint64_t reports_round_trip_us = 0;
	if (video_counters) {
		stats.key_frame_requests_sent = video_counters->requests_sent.load();
		stats.key_frame_requests_received = video_counters->requests_received.load();
		reports_round_trip_us =
			static_cast<uint64_t>(std::max<int64_t>(0, video_counters->round_trip_us.load()));
	}
	// The library's own figure wins; the one from the video reports is the fallback, rounded to
	// the nearest millisecond: 1499 µs gives 1, 1500 µs gives 2. A zero or negative report counts
	// as unknown and leaves the default.
	if (const auto rtt = peer_connection->rtt())
		stats.rtt_ms = static_cast<int>(rtt->count());
	else if (reports_round_trip_us > 0)
		stats.rtt_ms = static_cast<int>((reports_round_trip_us + 500) / 1000);
	return stats;
}

void PeerTransport::Impl::set_local_description_handler(DescriptionHandler handler)
{
	// As with the other setters, an empty handler switches the notification off. A callback that
	// copied the old handler just before may still be running it after this returns.
	std::lock_guard<std::mutex> lock(mutex);
	on_local_description = std::move(handler);
}

void PeerTransport::Impl::set_local_candidate_handler(CandidateHandler handler)
{
	std::lock_guard<std::mutex> lock(mutex);
	on_local_candidate = std::move(handler);
}

void PeerTransport::Impl::set_state_handler(StateHandler handler)
{
	std::lock_guard<std::mutex> lock(mutex);
	on_state = std::move(handler);
}

void PeerTransport::Impl::set_video_frame_handler(FrameHandler handler)
{
	// While no handler is set, arriving frames are dropped but still counted as received.
	std::lock_guard<std::mutex> lock(mutex);
	on_video_frame = std::move(handler);
}

void PeerTransport::Impl::set_audio_frame_handler(FrameHandler handler)
{
	std::lock_guard<std::mutex> lock(mutex);
	on_audio_frame = std::move(handler);
}

void PeerTransport::Impl::set_key_frame_request_handler(KeyFrameRequestHandler handler)
{
	std::lock_guard<std::mutex> lock(mutex);
	on_key_frame_request = std::move(handler);
}

void PeerTransport::Impl::set_target_bitrate_handler(TargetBitrateHandler handler)
{
	// The last known bitrate is not replayed to a new handler; it hears the next estimate.
	std::lock_guard<std::mutex> lock(mutex);
	on_target_bitrate = std::move(handler);
}

} // namespace korvan
