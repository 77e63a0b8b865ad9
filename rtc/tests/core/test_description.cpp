// Reading and writing session descriptions, candidates and ICE server URLs: the forms
// Chromium, aiortc and libdatachannel produce, and text that must be refused.
#include <rtc/configuration.hpp>
#include <rtc/description.hpp>

#include <gtest/gtest.h>

namespace {

// Shortened from a Chromium offer: several video codecs, H.264 42e01f on 108, a data section.
const char *kChromiumOffer =
	"v=0\r\n"
	"o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
	"s=-\r\n"
	"t=0 0\r\n"
	"a=group:BUNDLE 0 1 2\r\n"
	"a=extmap-allow-mixed\r\n"
	"a=msid-semantic: WMS 6f3a\r\n"
	"m=audio 9 UDP/TLS/RTP/SAVPF 111 63 9 0 8 13 110 126\r\n"
	"c=IN IP4 0.0.0.0\r\n"
	"a=rtcp:9 IN IP4 0.0.0.0\r\n"
	"a=candidate:1 1 udp 2122260223 127.0.0.1 50001 typ host generation 0 network-id 1\r\n"
	"a=ice-ufrag:Fw3z\r\n"
	"a=ice-pwd:Gq2dYkWnJ8mKmL0fXmCzQk8f\r\n"
	"a=ice-options:trickle\r\n"
	"a=fingerprint:sha-256 "
	"5B:8D:9C:11:4E:2A:AA:01:02:03:04:05:06:07:08:09:0A:0B:0C:0D:0E:0F:10:11:12:13:14:15:16:17:18:19\r\n"
	"a=setup:actpass\r\n"
	"a=mid:0\r\n"
	"a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level\r\n"
	"a=sendrecv\r\n"
	"a=msid:6f3a 8c1e\r\n"
	"a=rtcp-mux\r\n"
	"a=rtpmap:111 opus/48000/2\r\n"
	"a=rtcp-fb:111 transport-cc\r\n"
	"a=fmtp:111 minptime=10;useinbandfec=1\r\n"
	"a=rtpmap:63 red/48000/2\r\n"
	"a=fmtp:63 111/111\r\n"
	"a=rtpmap:9 G722/8000\r\n"
	"a=rtpmap:0 PCMU/8000\r\n"
	"a=rtpmap:8 PCMA/8000\r\n"
	"a=rtpmap:13 CN/8000\r\n"
	"a=rtpmap:110 telephone-event/48000\r\n"
	"a=rtpmap:126 telephone-event/8000\r\n"
	"a=ssrc:1001 cname:abc\r\n"
	"a=ssrc:1001 msid:6f3a 8c1e\r\n"
	"m=video 9 UDP/TLS/RTP/SAVPF 96 97 102 103 108 109 127\r\n"
	"c=IN IP4 0.0.0.0\r\n"
	"a=ice-ufrag:Fw3z\r\n"
	"a=ice-pwd:Gq2dYkWnJ8mKmL0fXmCzQk8f\r\n"
	"a=setup:actpass\r\n"
	"a=mid:1\r\n"
	"a=sendrecv\r\n"
	"a=rtcp-mux\r\n"
	"a=rtcp-rsize\r\n"
	"a=rtpmap:96 VP8/90000\r\n"
	"a=rtcp-fb:96 nack\r\n"
	"a=rtpmap:97 rtx/90000\r\n"
	"a=fmtp:97 apt=96\r\n"
	"a=rtpmap:102 H264/90000\r\n"
	"a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\r\n"
	"a=rtpmap:103 rtx/90000\r\n"
	"a=fmtp:103 apt=102\r\n"
	"a=rtpmap:108 H264/90000\r\n"
	"a=rtcp-fb:108 nack\r\n"
	"a=rtcp-fb:108 nack pli\r\n"
	"a=fmtp:108 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
	"a=rtpmap:109 rtx/90000\r\n"
	"a=fmtp:109 apt=108\r\n"
	"a=rtpmap:127 H264/90000\r\n"
	"a=fmtp:127 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f\r\n"
	"a=ssrc-group:FID 2001 2002\r\n"
	"a=ssrc:2001 cname:abc\r\n"
	"a=ssrc:2002 cname:abc\r\n"
	"m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
	"c=IN IP4 0.0.0.0\r\n"
	"a=mid:2\r\n"
	"a=sctp-port:5000\r\n";

// Shortened from an aiortc offer: LF line ends, candidates inside, no trickle.
const char *kAiortcOffer =
	"v=0\n"
	"o=- 3908452712 3908452712 IN IP4 0.0.0.0\n"
	"s=-\n"
	"t=0 0\n"
	"a=group:BUNDLE 0 1\n"
	"a=msid-semantic:WMS *\n"
	"m=video 47839 UDP/TLS/RTP/SAVPF 101 102\n"
	"c=IN IP4 127.0.0.1\n"
	"a=sendrecv\n"
	"a=mid:0\n"
	"a=msid:a1 b1\n"
	"a=rtcp:9 IN IP4 0.0.0.0\n"
	"a=rtcp-mux\n"
	"a=ssrc:3566012513 cname:8e0f\n"
	"a=rtpmap:101 H264/90000\n"
	"a=rtcp-fb:101 nack\n"
	"a=rtcp-fb:101 nack pli\n"
	"a=rtcp-fb:101 goog-remb\n"
	"a=fmtp:101 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\n"
	"a=rtpmap:102 rtx/90000\n"
	"a=fmtp:102 apt=101\n"
	"a=candidate:f3c1 1 udp 2130706431 127.0.0.1 47839 typ host\n"
	"a=end-of-candidates\n"
	"a=ice-ufrag:lS3m\n"
	"a=ice-pwd:Z0v6rYkXyZ3sSg2Q0bN6pH\n"
	"a=fingerprint:sha-256 "
	"AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99\n"
	"a=setup:actpass\n"
	"m=audio 47839 UDP/TLS/RTP/SAVPF 96\n"
	"c=IN IP4 127.0.0.1\n"
	"a=sendrecv\n"
	"a=mid:1\n"
	"a=rtcp-mux\n"
	"a=ssrc:1234 cname:8e0f\n"
	"a=rtpmap:96 opus/48000/2\n"
	"a=ice-ufrag:lS3m\n"
	"a=ice-pwd:Z0v6rYkXyZ3sSg2Q0bN6pH\n"
	"a=setup:actpass\n";

using Media = rtc::Description::Media;

const Media &mediaAt(const rtc::Description &d, unsigned i)
{
	return *std::get<const Media *>(d.media(i));
}

} // namespace

TEST(Description, ReadsChromiumOffer)
{
	rtc::Description offer(kChromiumOffer, "offer");
	EXPECT_EQ(offer.type(), rtc::Description::Type::Offer);
	EXPECT_EQ(offer.iceUfrag(), "Fw3z");
	EXPECT_EQ(offer.icePwd(), "Gq2dYkWnJ8mKmL0fXmCzQk8f");
	EXPECT_EQ(offer.role(), rtc::Description::Role::ActPass);
	ASSERT_TRUE(offer.fingerprint());
	EXPECT_TRUE(offer.fingerprint()->value.rfind("5B:8D:9C", 0) == 0);
	ASSERT_EQ(offer.mediaCount(), 3u);
	EXPECT_TRUE(offer.hasApplication());
	ASSERT_EQ(offer.candidates().size(), 1u);
	EXPECT_EQ(offer.candidates()[0].mid(), "0");

	const Media &audio = mediaAt(offer, 0);
	EXPECT_EQ(audio.type(), "audio");
	EXPECT_EQ(audio.direction(), rtc::Description::Direction::SendRecv);
	EXPECT_EQ(audio.payloadTypes().size(), 8u);
	EXPECT_EQ(audio.rtpMap(111)->format, "opus");
	EXPECT_EQ(audio.rtpMap(111)->encParams, "2");
	EXPECT_EQ(audio.getCNameForSsrc(1001), "abc");

	const Media &video = mediaAt(offer, 1);
	EXPECT_EQ(video.mid(), "1");
	EXPECT_TRUE(video.hasSSRC(2001));
	EXPECT_EQ(video.rtpMap(108)->rtcpFbs, (std::vector<std::string>{"nack", "nack pli"}));

	// Our H.264 42e01f on 102 is Chromium's 108 (not its 102, which is 42001f, nor 127, mode 0).
	rtc::Description::Video ours("video");
	ours.addH264Codec(102);
	EXPECT_EQ(video.findMatchingPayloadType(*ours.rtpMap(102)), 108);
	rtc::Description::Audio opus("audio");
	opus.addOpusCodec(109);
	EXPECT_EQ(audio.findMatchingPayloadType(*opus.rtpMap(109)), 111);
}

TEST(Description, ReadsAiortcOffer)
{
	rtc::Description offer(kAiortcOffer, "offer");
	ASSERT_EQ(offer.mediaCount(), 2u);
	EXPECT_TRUE(offer.ended());
	ASSERT_EQ(offer.candidates().size(), 1u);
	EXPECT_EQ(offer.candidates()[0].address(), "127.0.0.1");
	EXPECT_EQ(offer.candidates()[0].port(), 47839);
	rtc::Description::Video ours("video");
	ours.addH264Codec(102);
	EXPECT_EQ(mediaAt(offer, 0).findMatchingPayloadType(*ours.rtpMap(102)), 101);
	EXPECT_EQ(mediaAt(offer, 0).getSSRCs(), std::vector<uint32_t>{3566012513u});
}

TEST(Description, GeneratedTextReadsBackTheSame)
{
	rtc::Description d("", rtc::Description::Type::Offer);
	d.setIceCredentials("ufrag", "password-of-22-chars!!");
	d.setIceOptions({"trickle"});
	rtc::CertificateFingerprint fp;
	fp.value = "AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99";
	d.setFingerprint(fp);
	rtc::Description::Video video("video", rtc::Description::Direction::SendRecv);
	video.addH264Codec(102);
	video.addSSRC(42, "cname", "stream", "track");
	d.addMedia(video);
	rtc::Description::Audio audio("audio", rtc::Description::Direction::RecvOnly);
	audio.addOpusCodec(111);
	d.addMedia(audio);
	d.addCandidate(rtc::Candidate("candidate:1 1 UDP 2015363327 127.0.0.1 50000 typ host"));
	d.endCandidates();

	std::string sdp = d.generateSdp();
	for (const char *line :
	     {"a=group:BUNDLE video audio\r\n", "a=ice-options:trickle\r\n", "a=rtcp-mux\r\n", "a=setup:actpass\r\n",
	      "a=msid:stream track\r\n", "a=ssrc:42 cname:cname\r\n", "a=rtcp-fb:102 nack pli\r\n",
	      "a=end-of-candidates\r\n", "a=msid-semantic:WMS *\r\n",
	      "a=fmtp:111 minptime=10;maxaveragebitrate=96000;stereo=1;sprop-stereo=1;useinbandfec=1"})
		EXPECT_NE(sdp.find(line), std::string::npos) << line;

	rtc::Description back(sdp, "offer");
	EXPECT_EQ(back.generateSdp(), sdp);
	EXPECT_EQ(mediaAt(back, 1).direction(), rtc::Description::Direction::RecvOnly);
	EXPECT_EQ(mediaAt(back, 0).rtpMap(102)->fmtps[0], rtc::DEFAULT_H264_VIDEO_PROFILE);
	EXPECT_EQ(back.candidates().size(), 1u);
}

TEST(Description, RefusesMalformedText)
{
	const char *head = "v=0\r\no=- 1 0 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
	const std::vector<std::string> bad = {
		"hello",
		"o=- 1 0 IN IP4 127.0.0.1\r\nv=0\r\n",
		"v=0\r\no=-\r\n",
		std::string(head) + "m=video\r\n",
		std::string(head) + "m=video x UDP/TLS/RTP/SAVPF 96\r\n",
		std::string(head) + "m=video 9 UDP/TLS/RTP/SAVPF abc\r\n",
		std::string(head) + "m=video 9 UDP/TLS/RTP/SAVPF 300\r\n",
		std::string(head) + "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96\r\n",
		std::string(head) + "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 H264/zero\r\n",
		std::string(head) + "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=ssrc:-5 cname:x\r\n",
		std::string(head) + "a=fingerprint:sha-256 ZZ:11\r\n",
		std::string(head) + "a=fingerprint:md5 AA:BB\r\n",
		std::string(head) + "a=setup:sideways\r\n",
		std::string(head) + "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=candidate:garbage\r\n",
		std::string(head) + "m=audio 9 RTP/AVP 0\r\na=mid:a\r\nm=video 9 RTP/AVP 96\r\na=mid:a\r\n",
		std::string(head) + "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nthis is not sdp\r\n",
	};
	for (const auto &text : bad)
		EXPECT_THROW(rtc::Description(text, "offer"), std::invalid_argument) << text;
	for (const char *section : {"", "m", "a=mid:0\r\nm=video 9 RTP/AVP 96", "m=video 9 RTP/AVP x"})
		EXPECT_THROW(rtc::Description::Media{section}, std::invalid_argument) << section;
}

TEST(Description, ReadsOneMediaSection)
{
	rtc::Description::Media media("m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:a\r\na=recvonly\r\n"
				      "a=rtpmap:111 opus/48000/2\r\na=ssrc:7 cname:x\r\n");
	EXPECT_EQ(media.mid(), "a");
	EXPECT_EQ(media.direction(), rtc::Description::Direction::RecvOnly);
	EXPECT_EQ(media.rtpMap(111)->clockRate, 48000);
	EXPECT_EQ(media.getCNameForSsrc(7), "x");
	auto answer = media.reciprocate();
	EXPECT_EQ(answer.direction(), rtc::Description::Direction::SendOnly);
	EXPECT_TRUE(answer.getSSRCs().empty());
}

TEST(Candidate, ReadsTheUsualForms)
{
	struct Case {
		std::string text;
		rtc::Candidate::Type type;
		rtc::Candidate::TransportType transport;
		std::optional<std::string> address;
		std::optional<uint16_t> port;
	};
	using T = rtc::Candidate::Type;
	using P = rtc::Candidate::TransportType;
	const std::vector<Case> cases = {
		{"candidate:1 1 UDP 2122260223 127.0.0.1 50001 typ host", T::Host, P::Udp, "127.0.0.1", 50001},
		{"a=candidate:2 1 udp 1686052607 203.0.113.5 4000 typ srflx raddr 10.0.0.2 rport 5000",
		 T::ServerReflexive, P::Udp, "203.0.113.5", 4000},
		{"candidate:3 1 UDP 41885439 127.0.0.1 49152 typ relay raddr 0.0.0.0 rport 0 generation 0", T::Relayed,
		 P::Udp, "127.0.0.1", 49152},
		{"candidate:4 1 TCP 1518280447 ::1 9 typ host tcptype active", T::Host, P::TcpActive, "::1", 9},
		{"candidate:5 1 udp 2122260223 4d0c.local 50001 typ host", T::Host, P::Udp, std::nullopt, std::nullopt},
	};
	for (const auto &c : cases) {
		rtc::Candidate candidate(c.text, "0");
		EXPECT_EQ(candidate.type(), c.type) << c.text;
		EXPECT_EQ(candidate.transportType(), c.transport) << c.text;
		EXPECT_EQ(candidate.address(), c.address) << c.text;
		EXPECT_EQ(candidate.port(), c.port) << c.text;
		EXPECT_EQ(candidate.mid(), "0");
		EXPECT_EQ(rtc::Candidate(candidate.candidate()), candidate) << "reads back what it writes";
	}
	for (const char *bad :
	     {"", "candidate:", "candidate:1 1 UDP x 1.2.3.4 5 typ host", "candidate:1 1 UDP 1 1.2.3.4 70000 typ host",
	      "candidate:1 1 UDP 1 1.2.3.4 5 type host"})
		EXPECT_THROW(rtc::Candidate(bad, "0"), std::invalid_argument) << bad;
}

TEST(IceServer, ReadsUrls)
{
	using Type = rtc::IceServer::Type;
	using Relay = rtc::IceServer::RelayType;
	struct Case {
		std::string url;
		Type type;
		Relay relay;
		std::string host;
		uint16_t port;
		std::string user, pass;
	};
	const std::vector<Case> cases = {
		{"stun:stun.example.org", Type::Stun, Relay::TurnUdp, "stun.example.org", 3478, "", ""},
		{"stun:127.0.0.1:19302", Type::Stun, Relay::TurnUdp, "127.0.0.1", 19302, "", ""},
		{"turn:alice:secret@turn.example.org", Type::Turn, Relay::TurnUdp, "turn.example.org", 3478, "alice",
		 "secret"},
		{"turn:1700000000%3Abob:p%40ss@127.0.0.1:3479?transport=tcp", Type::Turn, Relay::TurnTcp, "127.0.0.1",
		 3479, "1700000000:bob", "p@ss"},
		{"turns:u:p@relay.example.org?transport=tcp", Type::Turn, Relay::TurnTls, "relay.example.org", 5349,
		 "u", "p"},
		{"turn:[::1]:3478?transport=udp", Type::Turn, Relay::TurnUdp, "::1", 3478, "", ""},
	};
	for (const auto &c : cases) {
		rtc::IceServer server(c.url);
		EXPECT_EQ(server.type, c.type) << c.url;
		EXPECT_EQ(server.relayType, c.relay) << c.url;
		EXPECT_EQ(server.hostname, c.host) << c.url;
		EXPECT_EQ(server.port, c.port) << c.url;
		EXPECT_EQ(server.username, c.user) << c.url;
		EXPECT_EQ(server.password, c.pass) << c.url;
	}
	for (const char *bad : {"", "example.org", "http://example.org", "stun:", "stun:host:99999", "stun:host:0",
				"turn:host?transport=sctp", "turn:user@host", "turn:[::1"})
		EXPECT_THROW(rtc::IceServer{bad}, std::invalid_argument) << bad;

	rtc::IceServer turn("127.0.0.1", 3478, "u", "p", Relay::TurnTcp);
	EXPECT_EQ(turn.type, Type::Turn);
	EXPECT_EQ(turn.relayType, Relay::TurnTcp);
}
