// The sections of an SDP description: media and data entries, their directions, SSRCs and the
// rtpmap / fmtp / rtcp-fb attributes of each payload type.
#include "rtc/description.hpp"

#include "sdp/medialine.hpp"
#include "sdp/textparse.hpp"

#include <algorithm>
#include <map>
#include <sstream>
#include <stdexcept>

namespace rtc {

using impl::lower;
using impl::parseMLine;
using impl::parseNumber;
using impl::split;
using impl::splitAttribute;
using impl::startsWith;
using impl::trim;

namespace {

string directionAttribute(Description::Direction dir)
{
	switch (dir) {
	case Description::Direction::SendOnly:
		return "sendonly";
	case Description::Direction::RecvOnly:
		return "recvonly";
	case Description::Direction::SendRecv:
		return "sendrecv";
	case Description::Direction::Inactive:
		return "inactive";
	default:
		return {};
	}
}

optional<Description::Direction> parseDirection(string_view attr)
{
	if (attr == "sendonly")
		return Description::Direction::SendOnly;
	if (attr == "recvonly")
		return Description::Direction::RecvOnly;
	if (attr == "sendrecv")
		return Description::Direction::SendRecv;
	if (attr == "inactive")
		return Description::Direction::Inactive;
	return nullopt;
}

// "key=value" parameters of an fmtp line, keys lower-cased.
std::map<string, string> fmtpParameters(const std::vector<string> &fmtps)
{
	std::map<string, string> params;
	for (const auto &fmtp : fmtps)
		for (auto part : split(fmtp, ';')) {
			part = trim(part);
			auto eq = part.find('=');
			if (eq != string_view::npos)
				params[lower(trim(part.substr(0, eq)))] = lower(trim(part.substr(eq + 1)));
		}
	return params;
}

} // namespace

// Entry

Description::Entry::Entry(const string &mline, string mid, Direction dir) : mMid(std::move(mid)), mDirection(dir)
{
	auto m = parseMLine(mline);
	mType = m.type;
	mDescription = m.proto;
	for (const auto &format : m.formats)
		mDescription += ' ' + format;
	mIsRemoved = m.port == 0;
}

void Description::Entry::setDirection(Direction dir)
{
	mDirection = dir;
}

void Description::Entry::markRemoved()
{
	mIsRemoved = true;
}

std::vector<string> Description::Entry::attributes() const
{
	return mAttributes;
}

void Description::Entry::addAttribute(string attr)
{
	if (std::find(mAttributes.begin(), mAttributes.end(), attr) == mAttributes.end())
		mAttributes.emplace_back(std::move(attr));
}

void Description::Entry::removeAttribute(const string &attr)
{
	mAttributes.erase(std::remove_if(mAttributes.begin(), mAttributes.end(),
					 [&](const string &a) { return splitAttribute(a).first == attr || a == attr; }),
			  mAttributes.end());
}

string Description::Entry::generateSdp(string_view eol, string_view addr, uint16_t port) const
{
	std::ostringstream sdp;
	sdp << "m=" << type() << ' ' << (mIsRemoved ? 0 : port) << ' ' << description() << eol;
	sdp << "c=IN " << (addr.find(':') != string_view::npos ? "IP6 " : "IP4 ") << addr << eol;
	sdp << generateSdpLines(eol);
	return sdp.str();
}

string Description::Entry::generateSdpLines(string_view eol) const
{
	std::ostringstream sdp;
	sdp << "a=mid:" << mMid << eol;
	auto dir = directionAttribute(mIsRemoved ? Direction::Inactive : mDirection);
	if (!dir.empty())
		sdp << "a=" << dir << eol;
	for (const auto &attr : mAttributes)
		sdp << "a=" << attr << eol;
	return sdp.str();
}

void Description::Entry::parseSdpLine(string_view line)
{
	if (!startsWith(line, "a="))
		return; // other line kinds carry nothing this library uses
	string_view attr = line.substr(2);
	auto [key, value] = splitAttribute(attr);
	if (key == "mid") {
		if (trim(value).empty())
			throw std::invalid_argument("Empty mid attribute");
		mMid = string(trim(value));
	} else if (auto dir = parseDirection(attr)) {
		mDirection = *dir;
	} else {
		mAttributes.emplace_back(attr);
	}
}

// Application

Description::Application::Application(string mid)
    : Entry("application 9 UDP/DTLS/SCTP webrtc-datachannel", std::move(mid), Direction::SendRecv)
{
}

Description::Application::Application(const string &mline, string mid) : Entry(mline, std::move(mid)) {}

Description::Application Description::Application::reciprocate() const
{
	Application app(*this);
	app.mAttributes.clear();
	return app;
}

string Description::Application::generateSdpLines(string_view eol) const
{
	return Entry::generateSdpLines(eol);
}

// Media::RtpMap

Description::Media::RtpMap::RtpMap(int payloadType) : payloadType(payloadType) {}

Description::Media::RtpMap::RtpMap(string_view description) : payloadType(parsePayloadType(description))
{
	setDescription(description);
}

int Description::Media::RtpMap::parsePayloadType(string_view line)
{
	line = trim(line);
	auto pt = parseNumber<int>(line.substr(0, line.find(' ')), "payload type");
	if (pt < 0 || pt > 127)
		throw std::invalid_argument("Payload type out of range: " + std::to_string(pt));
	return pt;
}

void Description::Media::RtpMap::setDescription(string_view description)
{
	description = trim(description);
	auto space = description.find(' ');
	if (space == string_view::npos)
		throw std::invalid_argument("Invalid rtpmap: \"" + string(description) + "\"");
	payloadType = parsePayloadType(description);
	auto parts = split(trim(description.substr(space + 1)), '/');
	if (parts.size() < 2 || parts.size() > 3)
		throw std::invalid_argument("Invalid rtpmap: \"" + string(description) + "\"");
	format = string(parts[0]);
	clockRate = parseNumber<int>(parts[1], "clock rate");
	if (clockRate <= 0)
		throw std::invalid_argument("Invalid clock rate in rtpmap: \"" + string(description) + "\"");
	encParams = parts.size() == 3 ? string(parts[2]) : string();
}

void Description::Media::RtpMap::addFeedback(string fb)
{
	if (std::find(rtcpFbs.begin(), rtcpFbs.end(), fb) == rtcpFbs.end())
		rtcpFbs.emplace_back(std::move(fb));
}

void Description::Media::RtpMap::removeFeedback(const string &str)
{
	rtcpFbs.erase(std::remove_if(rtcpFbs.begin(), rtcpFbs.end(),
				     [&](const string &fb) { return fb.find(str) != string::npos; }),
		      rtcpFbs.end());
}

void Description::Media::RtpMap::addParameter(string p)
{
	if (std::find(fmtps.begin(), fmtps.end(), p) == fmtps.end())
		fmtps.emplace_back(std::move(p));
}

void Description::Media::RtpMap::removeParameter(const string &str)
{
	fmtps.erase(std::remove_if(fmtps.begin(), fmtps.end(),
				   [&](const string &p) { return p.find(str) != string::npos; }),
		    fmtps.end());
}

// Media

Description::Media::Media(const string &mline, string mid, Direction dir) : Entry(mline, std::move(mid), dir)
{
	auto m = parseMLine(mline);
	for (const auto &format : m.formats) {
		int pt = RtpMap::parsePayloadType(format);
		if (!hasPayloadType(pt)) {
			mOrderedPayloadTypes.push_back(pt);
			mRtpMaps.emplace(pt, RtpMap(pt));
		}
	}
}

namespace {
// The "m=" line of a media section without its "m=", or std::invalid_argument.
string mediaLineOf(const string &sdp)
{
	string_view first = trim(string_view(sdp).substr(0, sdp.find('\n')));
	if (!startsWith(first, "m="))
		throw std::invalid_argument("Media description must start with an m= line");
	return string(first.substr(2));
}
} // namespace

Description::Media::Media(const string &sdp) : Media(mediaLineOf(sdp), "")
{
	bool first = true;
	for (auto line : split(sdp, '\n')) {
		line = trim(line);
		if (first || line.empty()) {
			first = false;
			continue;
		}
		parseSdpLine(line);
	}
}

string Description::Media::description() const
{
	string desc = Entry::description();
	desc = desc.substr(0, desc.find(' '));
	for (int pt : mOrderedPayloadTypes)
		desc += ' ' + std::to_string(pt);
	return desc;
}

Description::Media Description::Media::reciprocate() const
{
	Media reciprocated(*this);
	switch (direction()) {
	case Direction::SendOnly:
		reciprocated.setDirection(Direction::RecvOnly);
		break;
	case Direction::RecvOnly:
		reciprocated.setDirection(Direction::SendOnly);
		break;
	default:
		break;
	}
	// The offerer's SSRCs and extensions mean nothing for the answerer's sending side.
	reciprocated.clearSSRCs();
	reciprocated.mAttributes.clear();
	return reciprocated;
}

void Description::Media::addSSRC(uint32_t ssrc, optional<string> name, optional<string> msid, optional<string> trackId)
{
	if (!hasSSRC(ssrc))
		mSsrcs.push_back(ssrc);
	mSsrcInfo[ssrc] = SsrcInfo{std::move(name), std::move(msid), std::move(trackId)};
}

void Description::Media::removeSSRC(uint32_t ssrc)
{
	mSsrcs.erase(std::remove(mSsrcs.begin(), mSsrcs.end(), ssrc), mSsrcs.end());
	mSsrcInfo.erase(ssrc);
}

void Description::Media::replaceSSRC(uint32_t old, uint32_t ssrc, optional<string> name, optional<string> msid,
				     optional<string> trackId)
{
	removeSSRC(old);
	addSSRC(ssrc, std::move(name), std::move(msid), std::move(trackId));
}

bool Description::Media::hasSSRC(uint32_t ssrc) const
{
	return std::find(mSsrcs.begin(), mSsrcs.end(), ssrc) != mSsrcs.end();
}

void Description::Media::clearSSRCs()
{
	mSsrcs.clear();
	mSsrcInfo.clear();
}

std::vector<uint32_t> Description::Media::getSSRCs() const
{
	return mSsrcs;
}

optional<string> Description::Media::getCNameForSsrc(uint32_t ssrc) const
{
	auto it = mSsrcInfo.find(ssrc);
	return it != mSsrcInfo.end() ? it->second.cname : nullopt;
}

int Description::Media::bitrate() const
{
	return mBitrate;
}

void Description::Media::setBitrate(int bitrate)
{
	mBitrate = bitrate;
}

bool Description::Media::hasPayloadType(int payloadType) const
{
	return mRtpMaps.count(payloadType) > 0;
}

std::vector<int> Description::Media::payloadTypes() const
{
	return mOrderedPayloadTypes;
}

Description::Media::RtpMap *Description::Media::rtpMap(int payloadType)
{
	auto it = mRtpMaps.find(payloadType);
	if (it == mRtpMaps.end())
		throw std::invalid_argument("No such payload type: " + std::to_string(payloadType));
	return &it->second;
}

const Description::Media::RtpMap *Description::Media::rtpMap(int payloadType) const
{
	return const_cast<Media *>(this)->rtpMap(payloadType);
}

void Description::Media::addRtpMap(RtpMap map)
{
	int pt = map.payloadType;
	if (!hasPayloadType(pt))
		mOrderedPayloadTypes.push_back(pt);
	mRtpMaps.insert_or_assign(pt, std::move(map));
}

void Description::Media::removeRtpMap(int payloadType)
{
	mRtpMaps.erase(payloadType);
	mOrderedPayloadTypes.erase(std::remove(mOrderedPayloadTypes.begin(), mOrderedPayloadTypes.end(), payloadType),
				   mOrderedPayloadTypes.end());
}

void Description::Media::removeFormat(const string &format)
{
	std::vector<int> remove;
	for (const auto &[pt, map] : mRtpMaps)
		if (lower(map.format) == lower(format))
			remove.push_back(pt);
	for (int pt : remove)
		removeRtpMap(pt);
}

optional<int> Description::Media::findMatchingPayloadType(const RtpMap &map) const
{
	auto wanted = fmtpParameters(map.fmtps);
	auto h264Key = [](std::map<string, string> params) {
		string profile = params.count("profile-level-id") ? params["profile-level-id"] : "42000a";
		string mode = params.count("packetization-mode") ? params["packetization-mode"] : "0";
		// profile_idc and constraint flags decide compatibility; the level may differ
		return profile.substr(0, 4) + "/" + mode;
	};
	for (int pt : mOrderedPayloadTypes) {
		const auto &candidate = mRtpMaps.at(pt);
		if (lower(candidate.format) != lower(map.format) || candidate.clockRate != map.clockRate)
			continue;
		if (lower(map.format) == "h264" && h264Key(fmtpParameters(candidate.fmtps)) != h264Key(wanted))
			continue;
		if (!map.encParams.empty() && !candidate.encParams.empty() && candidate.encParams != map.encParams)
			continue;
		return pt;
	}
	return nullopt;
}

void Description::Media::parseSdpLine(string_view line)
{
	if (startsWith(line, "b=AS:")) {
		mBitrate = parseNumber<int>(trim(line.substr(5)), "bandwidth");
		return;
	}
	if (!startsWith(line, "a=")) {
		Entry::parseSdpLine(line);
		return;
	}
	auto [key, value] = splitAttribute(line.substr(2));
	if (key == "rtpmap") {
		RtpMap parsed(value);
		auto it = mRtpMaps.find(parsed.payloadType);
		if (it == mRtpMaps.end()) {
			addRtpMap(std::move(parsed));
		} else {
			it->second.format = parsed.format;
			it->second.clockRate = parsed.clockRate;
			it->second.encParams = parsed.encParams;
		}
	} else if (key == "fmtp" || key == "rtcp-fb") {
		value = trim(value);
		auto space = value.find(' ');
		if (space == string_view::npos)
			throw std::invalid_argument("Invalid " + string(key) + " attribute: \"" + string(value) + "\"");
		string_view param = trim(value.substr(space + 1));
		if (key == "rtcp-fb" && value.substr(0, space) == "*") {
			for (auto &[pt, map] : mRtpMaps)
				map.addFeedback(string(param));
			return;
		}
		int pt = RtpMap::parsePayloadType(value);
		auto it = mRtpMaps.find(pt);
		if (it == mRtpMaps.end()) {
			addRtpMap(RtpMap(pt));
			it = mRtpMaps.find(pt);
		}
		if (key == "fmtp")
			it->second.addParameter(string(param));
		else
			it->second.addFeedback(string(param));
	} else if (key == "ssrc") {
		value = trim(value);
		auto space = value.find(' ');
		auto ssrc = parseNumber<uint32_t>(value.substr(0, space), "SSRC");
		if (!hasSSRC(ssrc)) {
			mSsrcs.push_back(ssrc);
			mSsrcInfo[ssrc];
		}
		if (space == string_view::npos)
			return;
		auto [name, attrValue] = splitAttribute(trim(value.substr(space + 1)));
		auto &info = mSsrcInfo[ssrc];
		if (name == "cname") {
			info.cname = string(attrValue);
		} else if (name == "msid") {
			auto parts = split(attrValue, ' ');
			if (!parts.empty())
				info.msid = string(parts[0]);
			if (parts.size() > 1)
				info.trackId = string(parts[1]);
		}
	} else if (key == "rtcp-mux" || key == "rtcp-rsize" || key == "ssrc-group" || key == "rtcp" || key == "msid") {
		// rtcp-mux is always used; the rest is not needed to receive.
	} else {
		Entry::parseSdpLine(line);
	}
}

string Description::Media::generateSdpLines(string_view eol) const
{
	std::ostringstream sdp;
	if (mBitrate > 0)
		sdp << "b=AS:" << mBitrate << eol;
	sdp << Entry::generateSdpLines(eol);
	bool msidWritten = false;
	for (uint32_t ssrc : mSsrcs) {
		const auto &info = mSsrcInfo.at(ssrc);
		if (info.msid && !msidWritten) {
			sdp << "a=msid:" << *info.msid << ' ' << info.trackId.value_or(*info.msid) << eol;
			msidWritten = true;
		}
	}
	for (uint32_t ssrc : mSsrcs) {
		const auto &info = mSsrcInfo.at(ssrc);
		if (info.cname)
			sdp << "a=ssrc:" << ssrc << " cname:" << *info.cname << eol;
		else
			sdp << "a=ssrc:" << ssrc << eol;
		if (info.msid)
			sdp << "a=ssrc:" << ssrc << " msid:" << *info.msid << ' ' << info.trackId.value_or(*info.msid)
			    << eol;
	}
	sdp << "a=rtcp-mux" << eol;
	for (int pt : mOrderedPayloadTypes) {
		const auto &map = mRtpMaps.at(pt);
		if (!map.format.empty()) {
			sdp << "a=rtpmap:" << pt << ' ' << map.format << '/' << map.clockRate;
			if (!map.encParams.empty())
				sdp << '/' << map.encParams;
			sdp << eol;
		}
		for (const auto &fb : map.rtcpFbs)
			sdp << "a=rtcp-fb:" << pt << ' ' << fb << eol;
		for (const auto &fmtp : map.fmtps)
			sdp << "a=fmtp:" << pt << ' ' << fmtp << eol;
	}
	return sdp.str();
}

// Audio, Video

Description::Audio::Audio(string mid, Direction dir) : Media("audio 9 UDP/TLS/RTP/SAVPF", std::move(mid), dir) {}

void Description::Audio::addAudioCodec(int payloadType, string codec, optional<string> profile)
{
	if (codec.find('/') == string::npos)
		codec += "/48000/2";
	RtpMap map(std::to_string(payloadType) + ' ' + codec);
	map.addFeedback("transport-cc");
	if (profile)
		map.addParameter(*profile);
	addRtpMap(std::move(map));
}

void Description::Audio::addOpusCodec(int payloadType, optional<string> profile)
{
	addAudioCodec(payloadType, "opus", std::move(profile));
}

void Description::Audio::addPCMACodec(int payloadType, optional<string> profile)
{
	addAudioCodec(payloadType, "PCMA/8000", std::move(profile));
}

void Description::Audio::addPCMUCodec(int payloadType, optional<string> profile)
{
	addAudioCodec(payloadType, "PCMU/8000", std::move(profile));
}

Description::Video::Video(string mid, Direction dir) : Media("video 9 UDP/TLS/RTP/SAVPF", std::move(mid), dir) {}

void Description::Video::addVideoCodec(int payloadType, string codec, optional<string> profile)
{
	if (codec.find('/') == string::npos)
		codec += "/90000";
	RtpMap map(std::to_string(payloadType) + ' ' + codec);
	map.addFeedback("nack");
	map.addFeedback("nack pli");
	map.addFeedback("goog-remb");
	map.addFeedback("transport-cc");
	if (profile)
		map.addParameter(*profile);
	addRtpMap(std::move(map));
}

void Description::Video::addH264Codec(int payloadType, optional<string> profile)
{
	addVideoCodec(payloadType, "H264", std::move(profile));
}

void Description::Video::addVP8Codec(int payloadType, optional<string> profile)
{
	addVideoCodec(payloadType, "VP8", std::move(profile));
}

std::ostream &operator<<(std::ostream &out, const Description::Direction &direction)
{
	auto s = directionAttribute(direction);
	return out << (s.empty() ? "unknown" : s);
}

} // namespace rtc
