/*
 * Gives the transport tests locked reads of a transport's private tracks and peer connection, a
 * log hook that stores formatted lines, and two transports that signal to each other in one
 * process. In a linked pair, a description or candidate from one transport is queued on the relay,
 * whose single worker thread applies it to the other in the order posted. State names and log
 * lines land in recorders, on which tests wait with a bound. The builders at the end make H.264
 * bytes that are fully determined by a size and a seed.
 */
#include "transport-test-support.hpp"

#include <util/base.h>

#include <cstdarg>
#include <cstdio>
#include <exception>

namespace korvan {

std::shared_ptr<rtc::Track> PeerTransportTestAccess::video_track(PeerTransport &transport)
{
	// The shared_ptr is copied out before the lock is released, so the caller holds its own
	// reference even if the transport drops the track later.
	std::lock_guard<std::mutex> lock(transport.impl->mutex);
	return transport.impl->video_track;
}

std::shared_ptr<rtc::Track> PeerTransportTestAccess::audio_track(PeerTransport &transport)
{
	std::lock_guard<std::mutex> lock(transport.impl->mutex);
	return transport.impl->audio_track;
}

std::shared_ptr<rtc::PeerConnection> PeerTransportTestAccess::peer_connection(PeerTransport &transport)
{
	std::lock_guard<std::mutex> lock(transport.impl->mutex);
	return transport.impl->peer_connection;
}

std::shared_ptr<rtc::Track> PeerTransportTestAccess::remote_video_track(PeerTransport &transport)
{
	std::lock_guard<std::mutex> lock(transport.impl->mutex);
	return transport.impl->remote_video_track;
}

} // namespace korvan

namespace korvan::test {

LogCapture::LogCapture()
{
	// The old handler is saved first because the destructor reinstalls it. Nested captures must
	// therefore end in reverse order, or a handler pointing at a destroyed capture would come
	// back.
	base_get_log_handler(&previous, &previous_param);
	base_set_log_handler(&LogCapture::handler, this);
}

LogCapture::~LogCapture()
{
	base_set_log_handler(previous, previous_param);
}

void LogCapture::handler(int level, const char *format, va_list args, void *param)
{
	char text[4096];
	va_list copy;
	// vsnprintf consumes the list it is given, so it works on a copy. Text beyond 4095 characters
	// is cut.
	va_copy(copy, args);
	vsnprintf(text, sizeof(text), format, copy);
	va_end(copy);
	static_cast<LogCapture *>(param)->recorded.add(text);
	(void)level;
}

size_t LogCapture::count(const std::string &text) const
{
	size_t n = 0;
	for (const std::string &line : recorded.snapshot())
		n += line == text;
	return n;
}

size_t LogCapture::count_prefix(const std::string &prefix) const
{
	size_t n = 0;
	// Searching backwards from position 0 can match only at the start of the line.
	for (const std::string &line : recorded.snapshot())
		n += line.rfind(prefix, 0) == 0;
	return n;
}

bool LogCapture::wait_for(const std::string &text, std::chrono::milliseconds limit) const
{
	return recorded.wait_value(text, limit);
}

// The worker is the last member declared, so the mutex, queue and quit flag exist before its
// thread reads them.
Relay::Relay() : worker([this] { run(); }) {}

Relay::~Relay()
{
	{
		std::lock_guard<std::mutex> lock(mutex);
		quit = true;
		// Deliveries still queued are dropped; one already running finishes before join returns.
		jobs.clear();
	}
	wake.notify_all();
	worker.join();
}

void Relay::post(std::function<void()> job)
{
	{
		std::lock_guard<std::mutex> lock(mutex);
		jobs.push_back(std::move(job));
	}
	wake.notify_all();
}

void Relay::run()
{
	for (;;) {
		std::function<void()> job;
		{
			std::unique_lock<std::mutex> lock(mutex);
			wake.wait(lock, [this] { return quit || !jobs.empty(); });
			if (quit)
				return;
			job = std::move(jobs.front());
			jobs.pop_front();
		}
		try {
			// Runs without the lock, so a delivery whose handlers post again does not deadlock.
			job();
		} catch (const std::exception &e) {
			errors.add(e.what());
		}
	}
}

LinkedPair::LinkedPair()
{
	auto wire = [this](PeerTransport &from, PeerTransport &to, Recorder<std::string> &states) {
		from.set_state_handler([&states](const std::string &state) { states.add(state); });
		from.set_local_description_handler([this, &to](const std::string &type, const std::string &sdp) {
			// The strings are copied into the job because it runs after the handler has returned.
			relay.post([&to, type, sdp] { to.set_remote_description(type, sdp); });
		});
		from.set_local_candidate_handler([this, &to](const std::string &candidate, const std::string &mid) {
			relay.post([&to, candidate, mid] { to.add_remote_candidate(candidate, mid); });
		});
	};
	wire(a, b, a_states);
	wire(b, a, b_states);
}

LinkedPair::~LinkedPair()
{
	// The handlers post into the relay; no library thread may reach it once it is gone.
	a.stop();
	// The relay is declared last and so destroyed first, while both transports still exist for a
	// delivery in progress.
	b.stop();
}

void LinkedPair::start_and_offer()
{
	a.start();
	b.start();
	a.create_offer();
}

bool LinkedPair::wait_connected(std::chrono::milliseconds limit) const
{
	// The waits run one after the other, each with the full limit, so a 10 s limit can take up to
	// 20 s.
	return a_states.wait_value("connected", limit) && b_states.wait_value("connected", limit);
}

bool LinkedPair::wait_tracks_open(std::chrono::milliseconds limit)
{
	const auto deadline = std::chrono::steady_clock::now() + limit;
	while (std::chrono::steady_clock::now() < deadline) {
		const TransportStats sa = a.snapshot_stats();
		const TransportStats sb = b.snapshot_stats();
		if (sa.video_track_open && sa.audio_track_open && sb.video_track_open && sb.audio_track_open)
			return true;
		std::this_thread::sleep_for(5ms);
	}
	return false;
}

std::vector<std::byte> make_payload(size_t size, uint8_t seed)
{
	std::vector<std::byte> data(size);
	// Values stay within 1 to 255, so no start code can arise inside. With seed 0 the bytes begin
	// 1, 8, 15, and index 37 gives 259 % 255 + 1 = 5.
	for (size_t i = 0; i < size; i++)
		data[i] = std::byte(1 + (seed + i * 7) % 255);
	return data;
}

std::vector<std::byte> make_h264_access_unit(size_t slice_size, uint8_t seed)
{
	const std::byte start[] = {std::byte{0}, std::byte{0}, std::byte{1}};
	std::vector<std::byte> au(start, start + 3);
	au.push_back(std::byte{0x09}); // access unit delimiter
	au.push_back(std::byte{0xf0});
	au.insert(au.end(), start, start + 3);
	au.push_back(std::byte{0x65}); // IDR slice
	std::vector<std::byte> slice = make_payload(slice_size, seed);
	au.insert(au.end(), slice.begin(), slice.end());
	return au;
}

std::vector<std::byte> with_long_start_codes(const std::vector<std::byte> &annex_b)
{
	std::vector<std::byte> out;
	for (size_t i = 0; i < annex_b.size(); i++) {
		// A code already preceded by a zero is left alone: 00 00 01 becomes 00 00 00 01, while 00
		// 00 00 01 stays as it is.
		const bool short_code = i + 2 < annex_b.size() && annex_b[i] == std::byte{0} &&
					annex_b[i + 1] == std::byte{0} && annex_b[i + 2] == std::byte{1} &&
					(i == 0 || annex_b[i - 1] != std::byte{0});
		if (short_code)
			out.push_back(std::byte{0});
		out.push_back(annex_b[i]);
	}
	return out;
}

} // namespace korvan::test
