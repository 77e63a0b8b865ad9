// A peer that names its media sections differently: its media arrives on tracks the library
// announces, which the transport equips itself.
#include "transport-test-support.hpp"

#include <gtest/gtest.h>
#include <util/base.h>

#include <cstdarg>
#include <cstdio>
#include <thread>

namespace korvan {
namespace {

using namespace test;

// A plain library peer that offers its video as mid "0" and its audio as mid "1".
class ForeignPeerTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		rtc::Configuration config;
		config.forceMediaTransport = true;
		peer = std::make_shared<rtc::PeerConnection>(config);

		// The lambda takes the type and text as values of its own, because the description is gone
		// once the callback returns and the relay may run the work later. The same holds for the
		// candidates and for the opposite way below.
		peer->onLocalDescription([this](rtc::Description description) {
			relay.post([this, type = description.typeString(), sdp = description.generateSdp()] {
				transport.set_remote_description(type, sdp);
			});
		});
		peer->onLocalCandidate([this](rtc::Candidate candidate) {
			relay.post([this, c = candidate.candidate(), mid = candidate.mid()] {
				transport.add_remote_candidate(c, mid);
			});
		});
		transport.set_local_description_handler([this](const std::string &type, const std::string &sdp) {
			relay.post([this, type, sdp] { peer->setRemoteDescription(rtc::Description(sdp, type)); });
		});
		transport.set_local_candidate_handler([this](const std::string &candidate, const std::string &mid) {
			relay.post(
				[this, candidate, mid] { peer->addRemoteCandidate(rtc::Candidate(candidate, mid)); });
		});
		transport.set_video_frame_handler([this](EncodedFrame f) { video.add(std::move(f)); });
		transport.set_audio_frame_handler([this](EncodedFrame f) { audio.add(std::move(f)); });

		// The media ids "0" and "1" are the point of the fixture: they keep the media from
		// matching the sections the transport names itself, so it has to come in through announced
		// tracks.
		rtc::Description::Video video_media("0", rtc::Description::Direction::SendRecv);
		video_media.addH264Codec(102);
		video_media.addSSRC(video_ssrc, "peer-video", "peer-stream", "peer-video");
		peer_video = peer->addTrack(video_media);
		// The SSRC, payload type 102 and the 90 kHz clock have to agree with the description
		// above, or the receiver cannot match the packets to the track. StartSequence lets the
		// packetizer split frames at three-byte and four-byte start codes alike.
		auto video_config = std::make_shared<rtc::RtpPacketizationConfig>(video_ssrc, "peer-video", 102, 90000);
		auto video_packetizer =
			std::make_shared<rtc::H264RtpPacketizer>(rtc::NalUnit::Separator::StartSequence, video_config);
		video_packetizer->addToChain(std::make_shared<rtc::RtcpSrReporter>(video_config));
		// Set once the sender report handler is chained behind the packetizer, so the track gets
		// the complete chain.
		peer_video->setMediaHandler(video_packetizer);

		rtc::Description::Audio audio_media("1", rtc::Description::Direction::SendRecv);
		audio_media.addOpusCodec(111);
		audio_media.addSSRC(audio_ssrc, "peer-audio", "peer-stream", "peer-audio");
		peer_audio = peer->addTrack(audio_media);
		// As with video, 111 and the SSRC repeat what the description announces; 48000 is the RTP
		// clock of Opus.
		auto audio_config = std::make_shared<rtc::RtpPacketizationConfig>(audio_ssrc, "peer-audio", 111, 48000);
		peer_audio->setMediaHandler(std::make_shared<rtc::AudioRtpPacketizer<48000>>(audio_config));
	}

	void TearDown() override
	{
		// The order matters: the transport stops first, then the peer loses its callbacks, so that
		// closing it cannot post new work to the relay, which is destroyed right after.
		transport.stop();
		peer->resetCallbacks();
		peer->close();
	}

	bool wait_peer_tracks_open()
	{
		// Polls both tracks until the shared limit; false means that at least one was still closed
		// when the time ran out.
		const auto deadline = std::chrono::steady_clock::now() + wait_limit;
		while (std::chrono::steady_clock::now() < deadline) {
			if (peer_video->isOpen() && peer_audio->isOpen())
				return true;
			std::this_thread::sleep_for(5ms);
		}
		return false;
	}

	const uint32_t video_ssrc = 0x1234567;
	const uint32_t audio_ssrc = 0x2345678;
	// The recorders come before the transport and outlive it, as its frame handlers write into
	// them.
	Recorder<EncodedFrame> video;
	Recorder<EncodedFrame> audio;
	PeerTransport transport;
	std::shared_ptr<rtc::PeerConnection> peer;
	std::shared_ptr<rtc::Track> peer_video;
	std::shared_ptr<rtc::Track> peer_audio;
	// Last member: it goes first, after TearDown has silenced everything that posts into it.
	Relay relay;
};

TEST_F(ForeignPeerTest, MediaArrivesThroughIncomingTracks)
{
	LogCapture log;
	transport.start();
	// The local offer sets off the whole exchange through the relay, so the transport must already
	// be started to take it.
	peer->setLocalDescription(rtc::Description::Type::Offer);
	ASSERT_TRUE(log.wait_for("[Korvan Duetcast] incoming WebRTC track: video"));
	ASSERT_TRUE(log.wait_for("[Korvan Duetcast] incoming WebRTC track: audio"));
	// Both ends have to be open before the first frame: one sent too early would be lost and the
	// counts below never reached.
	ASSERT_TRUE(wait_peer_tracks_open());
	ASSERT_TRUE(log.wait_for("[Korvan Duetcast] incoming video track open"));
	ASSERT_TRUE(log.wait_for("[Korvan Duetcast] incoming audio track open"));

	std::vector<std::vector<std::byte>> sent_video;
	std::vector<std::vector<std::byte>> sent_audio;
	for (int i = 0; i < 5; i++) {
		// Frame 2 is made large, 3000 against about 150, so that it does not fit one usual RTP
		// packet and has to be split and put together again. The differing sizes and fill values
		// make swapped frames show up.
		sent_video.push_back(make_h264_access_unit(i == 2 ? 3000 : 150 + i, uint8_t(i)));
		peer_video->sendFrame(sent_video.back(),
				      rtc::FrameInfo(std::chrono::duration<double>(10.0 + i / 30.0)));
		sent_audio.push_back(make_payload(80 + i, uint8_t(50 + i)));
		peer_audio->sendFrame(sent_audio.back(),
				      rtc::FrameInfo(std::chrono::duration<double>(10.0 + i * 0.02)));
	}
	// Fatal on failure, since the loops below index the received frames by the number sent.
	ASSERT_TRUE(video.wait_count(sent_video.size()));
	ASSERT_TRUE(audio.wait_count(sent_audio.size()));
	const std::vector<EncodedFrame> got_video = video.snapshot();
	const std::vector<EncodedFrame> got_audio = audio.snapshot();
	for (size_t i = 0; i < sent_video.size(); i++) {
		// The transport hands video on with four-byte start codes whatever the sender used, so the
		// sent frame is converted before the comparison.
		EXPECT_EQ(got_video[i].data, with_long_start_codes(sent_video[i])) << i;
		// RTP timestamps start at an arbitrary offset, so the 10.0 s base is not expected back;
		// only distances from the first frame count. Frame 3 must lie 0.1 s, or 9000 ticks, after
		// it, give or take one tick.
		EXPECT_NEAR(got_video[i].timestamp - got_video[0].timestamp, i / 30.0, 1.0 / 90000);
		EXPECT_FALSE(got_video[i].keyframe);
	}
	for (size_t i = 0; i < sent_audio.size(); i++) {
		EXPECT_EQ(got_audio[i].data, sent_audio[i]) << i;
		// The same with the audio clock: 20 ms per frame is 960 ticks, with one tick of tolerance.
		EXPECT_NEAR(got_audio[i].timestamp - got_audio[0].timestamp, i * 0.02, 1.0 / 48000);
	}

	// The log line gives the size after the start codes are lengthened, which can exceed the size
	// sent.
	const size_t first_video = with_long_start_codes(sent_video[0]).size();
	EXPECT_EQ(log.count("[Korvan Duetcast] first remote video frame received (" + std::to_string(first_video) +
			    " bytes)"),
		  1u);
	EXPECT_EQ(log.count("[Korvan Duetcast] first remote audio frame received (" +
			    std::to_string(sent_audio[0].size()) + " bytes)"),
		  1u);
	// Together with the two exact counts this rules out any further "first remote" line, such as
	// one for a negotiated track.
	EXPECT_EQ(log.count_prefix("[Korvan Duetcast] first remote"), 2u);
	EXPECT_EQ(log.count("[Korvan Duetcast] incoming WebRTC track: video"), 1u);

	// bytes_received adds up the frames as handed to the handlers, not the packets on the wire, so
	// RTP headers do not count.
	uint64_t expected_bytes = 0;
	for (const EncodedFrame &f : got_video)
		expected_bytes += f.data.size();
	for (const EncodedFrame &f : got_audio)
		expected_bytes += f.data.size();
	EXPECT_EQ(transport.snapshot_stats().bytes_received, expected_bytes);
}

// Holds the library's track callback inside the transport (at its log line) until stop() has
// returned or a short time has passed.
class TrackCallbackHold {
public:
	TrackCallbackHold()
	{
		// The former handler is fetched before ours is set, since handler() passes each line on to
		// it. The log handler is process-wide, so holds must be undone in reverse order of their
		// making.
		base_get_log_handler(&previous, &previous_param);
		base_set_log_handler(handler, this);
	}
	~TrackCallbackHold() { base_set_log_handler(previous, previous_param); }

	bool wait_entered()
	{
		// The predicate also covers a callback that got there before this wait began; false means
		// that the log line never came within the limit.
		std::unique_lock<std::mutex> lock(mutex);
		return changed.wait_for(lock, wait_limit, [&] { return entered; });
	}
	void stop_returned()
	{
		std::lock_guard<std::mutex> lock(mutex);
		released = true;
		changed.notify_all();
	}

private:
	static void handler(int level, const char *format, va_list args, void *param)
	{
		auto *self = static_cast<TrackCallbackHold *>(param);
		va_list copy;
		// vsnprintf uses up the argument list it is given, and the former handler still needs the
		// original.
		va_copy(copy, args);
		char line[512];
		vsnprintf(line, sizeof(line), format, copy);
		va_end(copy);
		// Only the exact video line blocks; other lines, the audio track's included, pass straight
		// through.
		if (std::string(line) == "[Korvan Duetcast] incoming WebRTC track: video") {
			// The wait gives up the mutex while it sleeps, which lets stop_returned() set the
			// flag. The lock ends with this block, so the former handler runs without it.
			std::unique_lock<std::mutex> lock(self->mutex);
			self->entered = true;
			self->changed.notify_all();
			// A stop() that waits for this callback never returns meanwhile: the bound ends it.
			self->changed.wait_for(lock, 300ms, [&] { return self->released; });
		}
		self->previous(level, format, args, self->previous_param);
	}

	std::mutex mutex;
	std::condition_variable changed;
	bool entered = false;
	bool released = false;
	log_handler_t previous = nullptr;
	void *previous_param = nullptr;
};

// Both outcomes come to an end. A stop() that waits for the callback is let go when the 300 ms run
// out; one that returned early would release the callback at once, which could then store a track
// on the stopped transport, and the checks at the end would find it.
TEST_F(ForeignPeerTest, StopDuringTheTrackCallbackLeavesNoTrackBehind)
{
	// In place before the transport starts, so the track line cannot slip past it.
	TrackCallbackHold hold;
	transport.start();
	peer->setLocalDescription(rtc::Description::Type::Offer);
	ASSERT_TRUE(hold.wait_entered());
	// The callback is running: stop() must wait for it rather than clear the tracks under it.
	std::thread stopper([&] {
		// Runs on a second thread while the library's thread is still held at the log line.
		transport.stop();
		hold.stop_returned();
	});
	// After the join stop() has returned, so the members read below are no longer being changed by
	// it. TearDown stops the transport a second time, which must do no harm.
	stopper.join();
	EXPECT_EQ(PeerTransportTestAccess::remote_video_track(transport), nullptr);
	EXPECT_EQ(PeerTransportTestAccess::peer_connection(transport), nullptr);
}

} // namespace
} // namespace korvan
