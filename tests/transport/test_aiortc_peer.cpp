// An aiortc peer offers its media under its own media ids ("0", "1"): the transport answers and
// receives through the tracks the library announces.
#include "transport-test-support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <optional>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace korvan {
namespace {

using namespace test;

// A child process with its stdin and stdout on pipes; killed and reaped on destruction.
class ChildProcess {
public:
	explicit ChildProcess(std::vector<std::string> argv)
	{
		int in[2], out[2];
		if (pipe(in) != 0 || pipe(out) != 0)
			return;
		pid = fork();
		if (pid == 0) {
			dup2(in[0], 0);
			dup2(out[1], 1);
			close(in[1]);
			close(out[0]);
			std::vector<char *> args;
			for (std::string &a : argv)
				args.push_back(a.data());
			args.push_back(nullptr);
			execv(args[0], args.data());
			_exit(127);
		}
		close(in[0]);
		close(out[1]);
		to_child = in[1];
		from_child = out[0];
	}
	~ChildProcess()
	{
		if (to_child >= 0)
			close(to_child);
		if (pid > 0) {
			kill(pid, SIGKILL);
			waitpid(pid, nullptr, 0);
		}
		if (from_child >= 0)
			close(from_child);
	}

	// One line without its end, or nothing after the limit.
	std::optional<std::string> read_line(std::chrono::milliseconds limit)
	{
		const auto deadline = std::chrono::steady_clock::now() + limit;
		for (;;) {
			if (const size_t end = buffer.find('\n'); end != std::string::npos) {
				std::string line = buffer.substr(0, end);
				buffer.erase(0, end + 1);
				return line;
			}
			const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
				deadline - std::chrono::steady_clock::now());
			pollfd fd{from_child, POLLIN, 0};
			if (left.count() <= 0 || poll(&fd, 1, int(left.count())) <= 0)
				return std::nullopt;
			char chunk[4096];
			const ssize_t n = read(from_child, chunk, sizeof(chunk));
			if (n <= 0)
				return std::nullopt;
			buffer.append(chunk, size_t(n));
		}
	}

	void write_line(const std::string &line)
	{
		std::lock_guard<std::mutex> lock(write_mutex);
		const std::string text = line + "\n";
		size_t done = 0;
		while (done < text.size()) {
			const ssize_t n = write(to_child, text.data() + done, text.size() - done);
			if (n <= 0)
				return;
			done += size_t(n);
		}
	}

	bool running() const { return pid > 0; }

private:
	pid_t pid = -1;
	int to_child = -1;
	int from_child = -1;
	std::string buffer;
	std::mutex write_mutex;
};

std::string json_string(const std::string &text)
{
	std::string out = "\"";
	for (char c : text) {
		switch (c) {
		case '"':
			out += "\\\"";
			break;
		case '\\':
			out += "\\\\";
			break;
		case '\r':
			out += "\\r";
			break;
		case '\n':
			out += "\\n";
			break;
		default:
			out += c;
		}
	}
	return out + "\"";
}

// The string value of one key of a flat JSON object as Python's json.dumps writes it (ASCII).
std::string json_field(const std::string &json, const std::string &key)
{
	size_t pos = json.find("\"" + key + "\": \"");
	if (pos == std::string::npos)
		return {};
	pos += key.size() + 5;
	std::string value;
	for (; pos < json.size() && json[pos] != '"'; pos++) {
		if (json[pos] != '\\') {
			value += json[pos];
			continue;
		}
		const char escaped = json[++pos];
		value += escaped == 'n' ? '\n' : escaped == 'r' ? '\r' : escaped == 't' ? '\t' : escaped;
	}
	return value;
}

// Every start code in an access unit has four bytes; returns the NAL unit types in order.
std::vector<int> nal_types_with_long_start_codes(const std::vector<std::byte> &au, bool &all_long)
{
	std::vector<int> types;
	all_long = au.size() > 4;
	for (size_t i = 0; i + 3 < au.size(); i++) {
		if (au[i] == std::byte{0} && au[i + 1] == std::byte{0} && au[i + 2] == std::byte{1}) {
			all_long = all_long && i > 0 && au[i - 1] == std::byte{0};
			types.push_back(int(au[i + 3]) & 0x1f);
		}
	}
	return types;
}

TEST(AiortcPeerTest, OfferWithOtherMediaIdsArrivesThroughIncomingTracks)
{
	if (access("/usr/bin/python3", X_OK) != 0)
		GTEST_SKIP() << "no /usr/bin/python3";
	std::signal(SIGPIPE, SIG_IGN);
	LogCapture log;
	ChildProcess peer({"/usr/bin/python3", DUETCAST_AIORTC_OFFERER, "--seconds", "15"});
	ASSERT_TRUE(peer.running());

	Recorder<EncodedFrame> video;
	Recorder<EncodedFrame> audio;
	PeerTransport transport;
	transport.set_video_frame_handler([&](EncodedFrame f) { video.add(std::move(f)); });
	transport.set_audio_frame_handler([&](EncodedFrame f) { audio.add(std::move(f)); });
	transport.set_local_description_handler([&](const std::string &type, const std::string &sdp) {
		peer.write_line("{\"type\": " + json_string(type) + ", \"sdp\": " + json_string(sdp) + "}");
	});
	transport.set_local_candidate_handler([&](const std::string &candidate, const std::string &mid) {
		peer.write_line("{\"candidate\": " + json_string(candidate) + ", \"mid\": " + json_string(mid) + "}");
	});

	// aiortc needs a moment to import its codecs.
	const std::optional<std::string> offer = peer.read_line(20s);
	ASSERT_TRUE(offer) << "aiortc made no offer";
	ASSERT_EQ(json_field(*offer, "type"), "offer");
	const std::string sdp = json_field(*offer, "sdp");
	ASSERT_NE(sdp.find("a=mid:0"), std::string::npos);

	transport.start();
	transport.set_remote_description("offer", sdp);
	EXPECT_TRUE(log.wait_for("[Korvan Duetcast] incoming WebRTC track: video"));
	EXPECT_TRUE(log.wait_for("[Korvan Duetcast] incoming WebRTC track: audio"));
	ASSERT_TRUE(video.wait_count(15)) << "frames: " << video.size();
	ASSERT_TRUE(audio.wait_count(25)) << "frames: " << audio.size();
	EXPECT_TRUE(log.wait_for("[Korvan Duetcast] incoming video track open", 1s));

	const std::vector<EncodedFrame> got_video = video.snapshot();
	bool all_long = false;
	const std::vector<int> first_types = nal_types_with_long_start_codes(got_video[0].data, all_long);
	EXPECT_TRUE(all_long);
	EXPECT_NE(std::find(first_types.begin(), first_types.end(), 7), first_types.end())
		<< "no SPS in the first frame";
	EXPECT_NE(std::find(first_types.begin(), first_types.end(), 5), first_types.end())
		<< "no IDR in the first frame";
	for (size_t i = 1; i < got_video.size(); i++) {
		nal_types_with_long_start_codes(got_video[i].data, all_long);
		EXPECT_TRUE(all_long) << "frame " << i;
		// aiortc steps its video clock by 3000 ticks of 90 kHz per picture.
		const double step = (got_video[i].timestamp - got_video[i - 1].timestamp) * 90000;
		EXPECT_NEAR(step, std::round(step), 1e-3);
		EXPECT_GT(step, 0);
	}
	const std::vector<EncodedFrame> got_audio = audio.snapshot();
	for (size_t i = 1; i < got_audio.size(); i++)
		EXPECT_NEAR((got_audio[i].timestamp - got_audio[i - 1].timestamp) * 48000, 960, 1e-3) << i;

	EXPECT_EQ(log.count_prefix("[Korvan Duetcast] first remote video frame received ("), 1u);
	EXPECT_EQ(log.count_prefix("[Korvan Duetcast] first remote audio frame received ("), 1u);
	EXPECT_EQ(log.count_prefix("[Korvan Duetcast] first remote video frame received on negotiated track"), 0u);
	EXPECT_GT(transport.snapshot_stats().bytes_received, 0u);
	transport.stop();
}

} // namespace
} // namespace korvan
