// Shared helpers of the transport tests: a reach into the transport's private steps, a log
// capture, bounded waiting, and two transports linked by hand.
#pragma once

#include "transport/peer-transport-impl.hpp"

#include <rtc/h264rtppacketizer.hpp>
#include <rtc/mediahandler.hpp>
#include <rtc/peerconnection.hpp>
#include <rtc/rtcpsrreporter.hpp>
#include <rtc/rtppacketizer.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvan {

class PeerTransportTestAccess {
public:
	static rtc::IceServer to_ice_server(const IceServerEntry &entry)
	{
		return PeerTransport::Impl::to_ice_server(entry);
	}
	static std::shared_ptr<rtc::Track> video_track(PeerTransport &transport);
	static std::shared_ptr<rtc::Track> audio_track(PeerTransport &transport);
	static std::shared_ptr<rtc::PeerConnection> peer_connection(PeerTransport &transport);
	static std::shared_ptr<rtc::Track> remote_video_track(PeerTransport &transport);
};

} // namespace korvan

namespace korvan::test {

using namespace std::chrono_literals;

// Every network wait is bounded by this.
constexpr std::chrono::milliseconds wait_limit = 10s;

// Collects values from any thread and lets the test wait for them with a bound.
template <typename T> class Recorder {
public:
	void add(T value)
	{
		{
			std::lock_guard<std::mutex> lock(mutex);
			values.push_back(std::move(value));
		}
		changed.notify_all();
	}
	void clear()
	{
		std::lock_guard<std::mutex> lock(mutex);
		values.clear();
	}
	std::vector<T> snapshot() const
	{
		std::lock_guard<std::mutex> lock(mutex);
		return values;
	}
	size_t size() const
	{
		std::lock_guard<std::mutex> lock(mutex);
		return values.size();
	}
	// True once pred holds for the recorded values, false after the limit.
	bool wait(const std::function<bool(const std::vector<T> &)> &pred,
		  std::chrono::milliseconds limit = wait_limit) const
	{
		std::unique_lock<std::mutex> lock(mutex);
		return changed.wait_for(lock, limit, [&] { return pred(values); });
	}
	bool wait_count(size_t count, std::chrono::milliseconds limit = wait_limit) const
	{
		return wait([count](const std::vector<T> &v) { return v.size() >= count; }, limit);
	}
	bool wait_value(const T &value, std::chrono::milliseconds limit = wait_limit) const
	{
		return wait(
			[&](const std::vector<T> &v) {
				for (const T &x : v)
					if (x == value)
						return true;
				return false;
			},
			limit);
	}

private:
	mutable std::mutex mutex;
	mutable std::condition_variable changed;
	std::vector<T> values;
};

// Captures the log lines of the process (libobs's blog) while alive.
class LogCapture {
public:
	LogCapture();
	~LogCapture();
	LogCapture(const LogCapture &) = delete;
	LogCapture &operator=(const LogCapture &) = delete;

	std::vector<std::string> lines() const { return recorded.snapshot(); }
	size_t count(const std::string &text) const;
	size_t count_prefix(const std::string &prefix) const;
	bool wait_for(const std::string &text, std::chrono::milliseconds limit = wait_limit) const;

private:
	static void handler(int level, const char *format, va_list args, void *param);

	Recorder<std::string> recorded;
	void (*previous)(int, const char *, va_list, void *) = nullptr;
	void *previous_param = nullptr;
};

// Runs queued deliveries on its own thread, as the session hands library events to its UI thread.
class Relay {
public:
	Relay();
	~Relay();
	void post(std::function<void()> job);
	// Texts of exceptions that deliveries threw.
	Recorder<std::string> errors;

private:
	void run();

	std::mutex mutex;
	std::condition_variable wake;
	std::deque<std::function<void()>> jobs;
	bool quit = false;
	std::thread worker;
};

// Wires the description and candidate handlers of a and b to each other through a relay, and
// records the state names of both. Tests start the transports and call create_offer themselves.
class LinkedPair {
public:
	LinkedPair();
	~LinkedPair();

	void start_and_offer();
	bool wait_connected(std::chrono::milliseconds limit = wait_limit) const;
	bool wait_tracks_open(std::chrono::milliseconds limit = wait_limit);

	PeerTransport a;
	PeerTransport b;
	Recorder<std::string> a_states;
	Recorder<std::string> b_states;
	Relay relay;
};

// An H.264 access unit: an access unit delimiter and a slice of the given size, with 3-byte
// start codes and no zero bytes inside, so that it splits only where the start codes are.
std::vector<std::byte> make_h264_access_unit(size_t slice_size, uint8_t seed);
// The same access unit as a receiver gives it back: four-byte start codes.
std::vector<std::byte> with_long_start_codes(const std::vector<std::byte> &annex_b);
std::vector<std::byte> make_payload(size_t size, uint8_t seed);

} // namespace korvan::test
