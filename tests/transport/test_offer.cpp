// The offer a freshly started transport makes: its two media sections and their SSRCs.
#include "transport-test-support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

namespace korvan {
namespace {

using namespace test;

struct Section {
	std::string media_line;
	std::vector<std::string> attributes; // without "a="
	bool has(const std::string &attribute) const
	{
		return std::find(attributes.begin(), attributes.end(), attribute) != attributes.end();
	}
	std::vector<std::string> starting_with(const std::string &prefix) const
	{
		std::vector<std::string> found;
		for (const std::string &a : attributes)
			if (a.rfind(prefix, 0) == 0)
				found.push_back(a);
		return found;
	}
};

// Splits an SDP with "\r\n" line ends into its media sections; fails on a bare "\n".
std::vector<Section> media_sections(const std::string &sdp)
{
	std::vector<Section> sections;
	size_t pos = 0;
	while (pos < sdp.size()) {
		const size_t end = sdp.find("\r\n", pos);
		EXPECT_NE(end, std::string::npos) << "SDP does not end its lines with CRLF";
		if (end == std::string::npos)
			break;
		const std::string line = sdp.substr(pos, end - pos);
		EXPECT_EQ(line.find('\n'), std::string::npos) << line;
		pos = end + 2;
		if (line.rfind("m=", 0) == 0)
			sections.push_back({line, {}});
		else if (line.rfind("a=", 0) == 0 && !sections.empty())
			sections.back().attributes.push_back(line.substr(2));
	}
	return sections;
}

struct Offer {
	std::string type;
	std::string sdp;
};

Offer offer_after_start(PeerTransport &transport)
{
	Recorder<std::pair<std::string, std::string>> descriptions;
	transport.set_local_description_handler([&](const std::string &type, const std::string &sdp) {
		descriptions.add({type, sdp});
	});
	transport.start();
	transport.create_offer();
	EXPECT_TRUE(descriptions.wait_count(1));
	transport.set_local_description_handler({});
	const auto all = descriptions.snapshot();
	return all.empty() ? Offer{} : Offer{all.front().first, all.front().second};
}

uint32_t ssrc_of(const Section &section, const std::string &cname)
{
	for (const std::string &a : section.starting_with("ssrc:")) {
		std::istringstream in(a.substr(5));
		uint32_t ssrc = 0;
		std::string attribute;
		in >> ssrc >> attribute;
		if (attribute == "cname:" + cname)
			return ssrc;
	}
	return 0;
}

struct Expected {
	const char *kind;
	const char *rtpmap;
	const char *fmtp;
	const char *cname;
};

TEST(OfferTest, DescribesTwoSendRecvTracks)
{
	PeerTransport transport;
	const Offer offer = offer_after_start(transport);
	EXPECT_EQ(offer.type, "offer");
	const std::vector<Section> sections = media_sections(offer.sdp);
	ASSERT_EQ(sections.size(), 2u) << offer.sdp;

	const Expected expected[] = {
		{"video", "rtpmap:102 H264/90000",
		 "fmtp:102 profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=1", "korvan-video"},
		{"audio", "rtpmap:111 opus/48000/2",
		 "fmtp:111 minptime=10;maxaveragebitrate=96000;stereo=1;sprop-stereo=1;useinbandfec=1", "korvan-audio"},
	};
	for (size_t i = 0; i < 2; i++) {
		const Section &s = sections[i];
		const Expected &e = expected[i];
		SCOPED_TRACE(e.kind);
		EXPECT_EQ(s.media_line.rfind(std::string("m=") + e.kind + " ", 0), 0u) << s.media_line;
		EXPECT_TRUE(s.has(std::string("mid:") + e.kind));
		EXPECT_TRUE(s.has("sendrecv"));
		EXPECT_TRUE(s.has(e.rtpmap));
		EXPECT_TRUE(s.has(e.fmtp));
		const uint32_t ssrc = ssrc_of(s, e.cname);
		EXPECT_NE(ssrc, 0u);
		EXPECT_TRUE(s.has("ssrc:" + std::to_string(ssrc) + " msid:korvan-stream " + e.kind));
	}
}

TEST(OfferTest, EveryStartDrawsNewSsrcs)
{
	PeerTransport transport;
	std::vector<uint32_t> seen;
	for (int round = 0; round < 3; round++) {
		const std::vector<Section> sections = media_sections(offer_after_start(transport).sdp);
		ASSERT_EQ(sections.size(), 2u);
		for (const auto &[index, cname] : {std::pair{0, "korvan-video"}, std::pair{1, "korvan-audio"}}) {
			const uint32_t ssrc = ssrc_of(sections[index], cname);
			EXPECT_NE(ssrc, 0u);
			EXPECT_EQ(std::count(seen.begin(), seen.end(), ssrc), 0) << "SSRC drawn again: " << ssrc;
			seen.push_back(ssrc);
		}
		transport.stop();
	}
}

} // namespace
} // namespace korvan
