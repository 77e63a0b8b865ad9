#include "video-feedback.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace korvan {

namespace {

using namespace std::chrono_literals;

constexpr auto default_round_trip = 100ms;
constexpr int64_t max_gap = 1000; // a larger jump is a restart, not loss
constexpr size_t reports_kept = 16;
// More than the spacing of a stream's packets, far less than a gap's deadline.
constexpr auto max_step = 50ms;

uint8_t at(const std::byte *data, size_t i)
{
	return std::to_integer<uint8_t>(data[i]);
}

uint32_t u32(const std::byte *data, size_t i)
{
	return uint32_t(at(data, i)) << 24 | uint32_t(at(data, i + 1)) << 16 | uint32_t(at(data, i + 2)) << 8 |
	       at(data, i + 3);
}

bool is_rtcp(const std::byte *data, size_t size)
{
	// RTP and RTCP on one port (RFC 5761 4): RTCP packet types take 192-223.
	return size >= 8 && (at(data, 0) >> 6) == 2 && at(data, 1) >= 192 && at(data, 1) <= 223;
}

bool is_key_nal(uint8_t type)
{
	return type == 5 || type == 7; // IDR slice, sequence parameter set
}

// Whether an H.264 RTP payload (RFC 6184) starts a key frame: a single IDR or SPS unit, one inside
// an aggregate, or the first fragment of an IDR slice.
bool starts_key_frame(const std::byte *payload, size_t size)
{
	if (size < 1)
		return false;
	const uint8_t type = at(payload, 0) & 0x1f;
	if (type == 24) { // STAP-A
		for (size_t i = 1; i + 2 < size;) {
			const size_t length = size_t(at(payload, i)) << 8 | at(payload, i + 1);
			if (length == 0 || i + 2 + length > size)
				break;
			if (is_key_nal(at(payload, i + 2) & 0x1f))
				return true;
			i += 2 + length;
		}
		return false;
	}
	if (type == 28) // FU-A
		return size >= 2 && (at(payload, 1) & 0x80) && is_key_nal(at(payload, 1) & 0x1f);
	return is_key_nal(type);
}

} // namespace

VideoFeedback::VideoFeedback(std::shared_ptr<Counters> counters, std::function<void()> peer_asked)
    : counters(std::move(counters)), peer_asked(std::move(peer_asked))
{
}

VideoFeedback::Clock::duration VideoFeedback::request_spacing(Clock::duration round_trip)
{
	return std::max<Clock::duration>(round_trip, 100ms);
}

VideoFeedback::Clock::duration VideoFeedback::gap_deadline(Clock::duration round_trip)
{
	// A NACK leaves as soon as the gap shows; its answer needs a round trip, and the margin
	// covers a retransmission that itself waited in a queue.
	return round_trip + round_trip / 4 + 50ms;
}

VideoFeedback::Clock::duration VideoFeedback::round_trip() const
{
	const int64_t us = counters->round_trip_us.load();
	return us > 0 ? Clock::duration(std::chrono::microseconds(us)) : Clock::duration(default_round_trip);
}

bool VideoFeedback::frame_damaged(uint32_t rtp_timestamp)
{
	std::lock_guard<std::mutex> lock(mutex);
	return std::any_of(unfilled.begin(), unfilled.end(), [rtp_timestamp](const auto &entry) {
		const Suspects &s = entry.second;
		return s.after == rtp_timestamp || (s.before_open && s.before == rtp_timestamp);
	});
}

void VideoFeedback::picture_broken()
{
	broken_flag = true;
}

void VideoFeedback::outgoing(rtc::message_vector &messages, const rtc::message_callback &)
{
	const auto now = Clock::now();
	std::lock_guard<std::mutex> lock(mutex);
	for (const auto &message : messages) {
		if (!message || message->size() < 20 || !is_rtcp(message->data(), message->size()) ||
		    at(message->data(), 1) != 200)
			continue;
		// The middle 32 bits of the report's NTP time, as the peer's report block echoes them.
		const uint32_t middle = u32(message->data(), 10);
		reports_sent[middle] = now;
		if (reports_sent.size() > reports_kept) {
			auto oldest =
				std::min_element(reports_sent.begin(), reports_sent.end(),
						 [](const auto &a, const auto &b) { return a.second < b.second; });
			reports_sent.erase(oldest);
		}
	}
}

void VideoFeedback::incoming(rtc::message_vector &messages, const rtc::message_callback &send)
{
	const auto now = Clock::now();
	bool asked = false;
	rtc::binary request;
	{
		std::lock_guard<std::mutex> lock(mutex);
		for (const auto &message : messages) {
			if (!message || message->size() < 12)
				continue;
			const std::byte *data = message->data();
			const size_t size = message->size();
			if (is_rtcp(data, size)) {
				on_rtcp(data, size, now, asked);
				continue;
			}
			if ((at(data, 0) >> 6) != 2)
				continue;
			size_t offset = 12 + 4 * size_t(at(data, 0) & 0x0f);
			if ((at(data, 0) & 0x10) && offset + 4 <= size)
				offset += 4 + 4 * (size_t(at(data, offset + 2)) << 8 | at(data, offset + 3));
			if (offset >= size)
				continue;
			const Received packet{u32(data, 8), uint16_t(at(data, 2) << 8 | at(data, 3)), u32(data, 4),
					      starts_key_frame(data + offset, size - offset),
					      (at(data, 1) & 0x80) != 0};
			on_rtp(packet, now);
		}
		if (broken_flag.exchange(false) && started)
			waiting_for_key_frame = true;
		if (started && waiting_for_key_frame && now - last_request >= request_spacing(round_trip())) {
			last_request = now;
			// PLI: V=2, FMT=1, PT=206, length 2; sender SSRC 1, as a receive-only side has none.
			const uint8_t head[12] = {0x81,
						  206,
						  0,
						  2,
						  0,
						  0,
						  0,
						  1,
						  uint8_t(media_ssrc >> 24),
						  uint8_t(media_ssrc >> 16),
						  uint8_t(media_ssrc >> 8),
						  uint8_t(media_ssrc)};
			for (uint8_t b : head)
				request.push_back(std::byte(b));
		}
	}
	if (!request.empty() && send) {
		counters->requests_sent++;
		send(rtc::make_message(std::move(request), rtc::Message::Control));
	}
	if (asked) {
		std::lock_guard<std::mutex> lock(callback_mutex);
		if (peer_asked)
			peer_asked();
	}
}

void VideoFeedback::detach()
{
	std::lock_guard<std::mutex> lock(callback_mutex);
	peer_asked = nullptr;
}

void VideoFeedback::on_rtp(const Received &packet, Clock::time_point now)
{
	if (last_packet != Clock::time_point{})
		receiving += std::clamp<Clock::duration>(now - last_packet, Clock::duration(0), max_step);
	last_packet = now;
	const int64_t seq = highest + int16_t(uint16_t(packet.seq - uint16_t(highest)));
	if (!started || packet.ssrc != media_ssrc || seq - highest > max_gap || highest - seq > max_gap) {
		started = true;
		media_ssrc = packet.ssrc;
		highest = seq;
		missing.clear();
		unfilled.clear();
		highest_timestamp = packet.timestamp;
		highest_marker = packet.marker;
		// A stream must open with a key frame; one that does not cannot be shown.
		waiting_for_key_frame = !packet.key_frame_start;
		return;
	}
	if (seq > highest) {
		for (int64_t lost = highest + 1; lost < seq; ++lost) {
			missing.emplace(lost, receiving);
			unfilled.emplace(lost, Suspects{highest_timestamp, packet.timestamp, !highest_marker});
		}
		highest = seq;
		highest_timestamp = packet.timestamp;
		highest_marker = packet.marker;
		unfilled.erase(unfilled.begin(), unfilled.lower_bound(highest - max_gap));
	} else {
		missing.erase(seq);
		unfilled.erase(seq);
	}
	if (packet.key_frame_start) {
		waiting_for_key_frame = false;
		// A key frame starts a new reference chain: what was lost before it no longer matters.
		missing.erase(missing.begin(), missing.lower_bound(seq));
	}
	const auto deadline = gap_deadline(round_trip());
	for (const auto &[lost, seen] : missing) {
		if (receiving - seen > deadline) {
			// Retransmission gave up; only a key frame mends the picture now.
			waiting_for_key_frame = true;
			missing.clear();
			break;
		}
	}
}

void VideoFeedback::on_rtcp(const std::byte *data, size_t size, Clock::time_point now, bool &peer_asked_now)
{
	for (size_t pos = 0; pos + 4 <= size;) {
		const uint8_t count = at(data, pos) & 0x1f;
		const uint8_t type = at(data, pos + 1);
		const size_t length = (size_t(at(data, pos + 2)) << 8 | at(data, pos + 3)) * 4 + 4;
		if ((at(data, pos) >> 6) != 2 || pos + length > size)
			return;
		const std::byte *p = data + pos;
		if (type == 200 || type == 201) {
			for (size_t block = 0; block < count; ++block) {
				const size_t b = (type == 200 ? 28 : 8) + block * 24;
				if (b + 24 > length)
					break;
				const uint32_t last_report = u32(p, b + 16);
				const auto sent = reports_sent.find(last_report);
				if (last_report == 0 || sent == reports_sent.end())
					continue;
				// The delay since that report, in 1/65536 s, was spent at the peer.
				const auto held = std::chrono::microseconds(int64_t(u32(p, b + 20)) * 1000000 / 65536);
				const int64_t sample =
					std::chrono::duration_cast<std::chrono::microseconds>(now - sent->second - held)
						.count();
				if (sample <= 0)
					continue;
				const int64_t old = counters->round_trip_us.load();
				counters->round_trip_us.store(old > 0 ? (old * 7 + sample) / 8 : sample);
			}
		} else if (type == 206 && (count == 1 || count == 4)) {
			// PLI or FIR.
			counters->requests_received++;
			peer_asked_now = true;
		}
		pos += length;
	}
}

} // namespace korvan
