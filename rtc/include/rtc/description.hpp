// A session description (RFC 8866 SDP as used by JSEP, RFC 8829): the media sections of a
// bundled WebRTC session with their codecs, SSRCs, ICE credentials and DTLS fingerprint.
#pragma once

#include "candidate.hpp"
#include "common.hpp"

#include <map>

namespace rtc {

const string DEFAULT_H264_VIDEO_PROFILE = "profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=1";
const string DEFAULT_OPUS_AUDIO_PROFILE = "minptime=10;maxaveragebitrate=96000;stereo=1;sprop-stereo=1;useinbandfec=1";

struct RTC_CPP_EXPORT CertificateFingerprint {
	enum class Algorithm { Sha1, Sha224, Sha256, Sha384, Sha512 };
	static string AlgorithmIdentifier(Algorithm algorithm);
	static size_t AlgorithmSize(Algorithm algorithm);

	bool isValid() const;

	Algorithm algorithm = Algorithm::Sha256;
	string value; // upper-case hex bytes separated by colons
};

class RTC_CPP_EXPORT Description {
public:
	enum class Type { Unspec, Offer, Answer, Pranswer, Rollback };
	enum class Role { ActPass, Passive, Active };
	enum class Direction { SendOnly, RecvOnly, SendRecv, Inactive, Unknown };

	// Throws std::invalid_argument when `sdp` is not a well-formed session description.
	Description(const string &sdp, Type type = Type::Unspec, Role role = Role::ActPass);
	Description(const string &sdp, string typeString);

	Type type() const;
	string typeString() const;
	Role role() const;
	string bundleMid() const;
	std::vector<string> iceOptions() const;
	optional<string> iceUfrag() const;
	optional<string> icePwd() const;
	optional<CertificateFingerprint> fingerprint() const;
	bool ended() const;

	void hintType(Type type);
	void setRole(Role role);
	void setIceCredentials(string ufrag, string pwd);
	void setIceOptions(std::vector<string> options);
	void setFingerprint(CertificateFingerprint fingerprint);

	void addCandidate(Candidate candidate);
	void addCandidates(std::vector<Candidate> candidates);
	void endCandidates();
	std::vector<Candidate> candidates() const;
	std::vector<Candidate> extractCandidates();

	operator string() const;
	string generateSdp(string_view eol = "\r\n") const;

	class RTC_CPP_EXPORT Entry {
	public:
		virtual ~Entry() = default;

		virtual string type() const { return mType; }
		virtual string description() const { return mDescription; }
		virtual string mid() const { return mMid; }

		Direction direction() const { return mDirection; }
		void setDirection(Direction dir);

		bool isRemoved() const { return mIsRemoved; }
		void markRemoved();

		// Attributes this library does not interpret, kept verbatim ("name:value").
		std::vector<string> attributes() const;
		void addAttribute(string attr);
		void removeAttribute(const string &attr);

		virtual string generateSdp(string_view eol = "\r\n", string_view addr = "0.0.0.0",
					   uint16_t port = 9) const;

		// Parses one line of the section ("a=...", "b=..."); throws std::invalid_argument when malformed.
		virtual void parseSdpLine(string_view line);

	protected:
		Entry(const string &mline, string mid, Direction dir = Direction::Unknown);
		virtual string generateSdpLines(string_view eol) const;

		std::vector<string> mAttributes;

	private:
		string mType;
		string mDescription;
		string mMid;
		Direction mDirection;
		bool mIsRemoved = false;
	};

	class RTC_CPP_EXPORT Application : public Entry {
	public:
		Application(string mid = "data");
		Application(const string &mline, string mid);

		Application reciprocate() const;

	protected:
		string generateSdpLines(string_view eol) const override;
	};

	class RTC_CPP_EXPORT Media : public Entry {
	public:
		// `sdp` is one media section starting with its "m=" line.
		Media(const string &sdp);
		Media(const string &mline, string mid, Direction dir = Direction::SendOnly);

		string description() const override;
		// The answerer's view of this section: direction swapped, the offerer's SSRCs dropped.
		Media reciprocate() const;

		void addSSRC(uint32_t ssrc, optional<string> name, optional<string> msid = nullopt,
			     optional<string> trackId = nullopt);
		void removeSSRC(uint32_t ssrc);
		void replaceSSRC(uint32_t old, uint32_t ssrc, optional<string> name, optional<string> msid = nullopt,
				 optional<string> trackId = nullopt);
		bool hasSSRC(uint32_t ssrc) const;
		void clearSSRCs();
		std::vector<uint32_t> getSSRCs() const;
		optional<string> getCNameForSsrc(uint32_t ssrc) const;

		int bitrate() const;
		void setBitrate(int bitrate);

		struct RTC_CPP_EXPORT RtpMap {
			RtpMap(int payloadType);
			// "<pt> <format>/<clock rate>[/<encoding parameters>]"
			RtpMap(string_view description);

			void setDescription(string_view description);
			void addFeedback(string fb);
			void removeFeedback(const string &str);
			void addParameter(string p);
			void removeParameter(const string &str);

			// Throws std::invalid_argument unless `line` starts with a payload type 0-127.
			static int parsePayloadType(string_view line);

			int payloadType;
			string format;
			int clockRate = 0;
			string encParams;

			std::vector<string> rtcpFbs;
			std::vector<string> fmtps;
		};

		bool hasPayloadType(int payloadType) const;
		std::vector<int> payloadTypes() const;
		// Throws std::invalid_argument when the payload type is not in this section.
		RtpMap *rtpMap(int payloadType);
		const RtpMap *rtpMap(int payloadType) const;
		void addRtpMap(RtpMap map);
		void removeRtpMap(int payloadType);
		void removeFormat(const string &format);

		// The payload type of this section carrying the same codec as `map` (same format, clock
		// rate and, for H.264, profile and packetization mode), if any.
		optional<int> findMatchingPayloadType(const RtpMap &map) const;

		void parseSdpLine(string_view line) override;

	protected:
		string generateSdpLines(string_view eol) const override;

	private:
		struct SsrcInfo {
			optional<string> cname;
			optional<string> msid;
			optional<string> trackId;
		};

		int mBitrate = 0;
		std::vector<int> mOrderedPayloadTypes;
		std::map<int, RtpMap> mRtpMaps;
		std::vector<uint32_t> mSsrcs;
		std::map<uint32_t, SsrcInfo> mSsrcInfo;
	};

	class RTC_CPP_EXPORT Audio : public Media {
	public:
		Audio(string mid = "audio", Direction dir = Direction::SendOnly);

		void addAudioCodec(int payloadType, string codec, optional<string> profile = nullopt);
		void addOpusCodec(int payloadType, optional<string> profile = DEFAULT_OPUS_AUDIO_PROFILE);
		void addPCMACodec(int payloadType, optional<string> profile = nullopt);
		void addPCMUCodec(int payloadType, optional<string> profile = nullopt);
	};

	class RTC_CPP_EXPORT Video : public Media {
	public:
		Video(string mid = "video", Direction dir = Direction::SendOnly);

		void addVideoCodec(int payloadType, string codec, optional<string> profile = nullopt);
		void addH264Codec(int payloadType, optional<string> profile = DEFAULT_H264_VIDEO_PROFILE);
		void addVP8Codec(int payloadType, optional<string> profile = nullopt);
	};

	bool hasApplication() const;
	bool hasAudioOrVideo() const;
	bool hasMid(string_view mid) const;

	int addMedia(Media media);
	int addMedia(Application application);
	int addApplication(string mid = "data");
	int addVideo(string mid = "video", Direction dir = Direction::SendOnly);
	int addAudio(string mid = "audio", Direction dir = Direction::SendOnly);
	void clearMedia();

	variant<Media *, Application *> media(unsigned int index);
	variant<const Media *, const Application *> media(unsigned int index) const;
	unsigned int mediaCount() const;

	const Application *application() const;
	Application *application();

	static Type stringToType(const string &typeString);
	static string typeToString(Type type);

private:
	void parse(const string &sdp);
	const Entry &entryAt(unsigned int index) const;

	Type mType;
	Role mRole;
	string mUsername = "rtc";
	string mSessionId;
	std::vector<string> mIceOptions;
	optional<string> mIceUfrag, mIcePwd;
	optional<CertificateFingerprint> mFingerprint;
	std::vector<variant<Media, Application>> mEntries;
	std::vector<Candidate> mCandidates;
	bool mEnded = false;
};

RTC_CPP_EXPORT std::ostream &operator<<(std::ostream &out, const Description &description);
RTC_CPP_EXPORT std::ostream &operator<<(std::ostream &out, Description::Type type);
RTC_CPP_EXPORT std::ostream &operator<<(std::ostream &out, Description::Role role);
RTC_CPP_EXPORT std::ostream &operator<<(std::ostream &out, const Description::Direction &direction);

} // namespace rtc
