// Session-level SDP: the description as a whole, its ICE credentials, DTLS fingerprint and role,
// candidates, and the order of its sections. The sections themselves are in mediadescription.cpp.
#include "rtc/description.hpp"

#include "sdp/medialine.hpp"
#include "sdp/textparse.hpp"

#include <algorithm>
#include <cctype>
#include <random>
#include <sstream>
#include <stdexcept>

namespace rtc {

using impl::lower;
using impl::parseMLine;
using impl::split;
using impl::splitAttribute;
using impl::trim;

namespace {

string upper(string_view s)
{
	string out(s);
	for (auto &c : out)
		c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
	return out;
}

string randomSessionId()
{
	std::random_device rd;
	std::uniform_int_distribution<uint64_t> dist(1, (uint64_t(1) << 62) - 1);
	return std::to_string(dist(rd));
}

} // namespace

// CertificateFingerprint

string CertificateFingerprint::AlgorithmIdentifier(Algorithm algorithm)
{
	switch (algorithm) {
	case Algorithm::Sha1:
		return "sha-1";
	case Algorithm::Sha224:
		return "sha-224";
	case Algorithm::Sha384:
		return "sha-384";
	case Algorithm::Sha512:
		return "sha-512";
	default:
		return "sha-256";
	}
}

size_t CertificateFingerprint::AlgorithmSize(Algorithm algorithm)
{
	switch (algorithm) {
	case Algorithm::Sha1:
		return 20;
	case Algorithm::Sha224:
		return 28;
	case Algorithm::Sha384:
		return 48;
	case Algorithm::Sha512:
		return 64;
	default:
		return 32;
	}
}

bool CertificateFingerprint::isValid() const
{
	size_t size = AlgorithmSize(algorithm);
	if (value.size() != size * 3 - 1)
		return false;
	for (size_t i = 0; i < value.size(); ++i) {
		if (i % 3 == 2) {
			if (value[i] != ':')
				return false;
		} else if (!std::isxdigit(static_cast<unsigned char>(value[i]))) {
			return false;
		}
	}
	return true;
}

static CertificateFingerprint parseFingerprint(string_view text)
{
	auto parts = split(trim(text), ' ');
	if (parts.size() != 2)
		throw std::invalid_argument("Invalid fingerprint: \"" + string(text) + "\"");
	CertificateFingerprint fp;
	string algo = lower(parts[0]);
	if (algo == "sha-1")
		fp.algorithm = CertificateFingerprint::Algorithm::Sha1;
	else if (algo == "sha-224")
		fp.algorithm = CertificateFingerprint::Algorithm::Sha224;
	else if (algo == "sha-256")
		fp.algorithm = CertificateFingerprint::Algorithm::Sha256;
	else if (algo == "sha-384")
		fp.algorithm = CertificateFingerprint::Algorithm::Sha384;
	else if (algo == "sha-512")
		fp.algorithm = CertificateFingerprint::Algorithm::Sha512;
	else
		throw std::invalid_argument("Unknown fingerprint algorithm: \"" + string(parts[0]) + "\"");
	fp.value = upper(parts[1]);
	if (!fp.isValid())
		throw std::invalid_argument("Invalid fingerprint value: \"" + string(parts[1]) + "\"");
	return fp;
}

// Description

Description::Description(const string &sdp, Type type, Role role) : mType(type), mRole(role)
{
	parse(sdp);
	if (mSessionId.empty())
		mSessionId = randomSessionId();
}

Description::Description(const string &sdp, string typeString) : Description(sdp, stringToType(typeString)) {}

void Description::parse(const string &sdp)
{
	auto lines = split(sdp, '\n');
	bool first = true;
	std::vector<Candidate> pending; // candidates of the current section, before its mid is known
	auto flushSection = [&]() {
		string mid = mEntries.empty() ? string() : entryAt(unsigned(mEntries.size() - 1)).mid();
		for (auto &c : pending) {
			c.hintMid(mid);
			mCandidates.push_back(std::move(c));
		}
		pending.clear();
	};

	for (auto raw : lines) {
		string_view line = trim(raw);
		if (line.empty())
			continue;
		if (line.size() < 2 || line[1] != '=' || !std::islower(static_cast<unsigned char>(line[0])))
			throw std::invalid_argument("Invalid SDP line: \"" + string(line.substr(0, 80)) + "\"");
		if (first) {
			if (line[0] != 'v')
				throw std::invalid_argument("SDP must begin with a v= line");
			first = false;
		}
		string_view value = line.substr(2);

		if (line[0] == 'o') {
			auto tokens = split(value, ' ');
			if (tokens.size() < 6)
				throw std::invalid_argument("Invalid origin line: \"" + string(line) + "\"");
			mUsername = string(tokens[0]);
			mSessionId = string(tokens[1]);
			continue;
		}
		if (line[0] == 'm') {
			flushSection();
			auto m = parseMLine(value);
			string mid = std::to_string(mEntries.size());
			if (m.type == "audio" || m.type == "video") {
				if (m.proto.find("RTP") == string::npos)
					throw std::invalid_argument("Unsupported media protocol: \"" + m.proto + "\"");
				Media media(string(value), mid, Direction::Unknown);
				mEntries.emplace_back(std::move(media));
			} else {
				mEntries.emplace_back(Application(string(value), mid));
			}
			continue;
		}
		if (line[0] != 'a') {
			if (!mEntries.empty())
				std::visit([&](auto &entry) { entry.parseSdpLine(line); }, mEntries.back());
			continue;
		}

		auto [key, attrValue] = splitAttribute(value);
		attrValue = trim(attrValue);
		// With BUNDLE the first section's transport is the one used; a peer that has not bundled
		// yet (aiortc) writes other credentials in later sections.
		if (key == "ice-ufrag") {
			if (!mIceUfrag)
				mIceUfrag = string(attrValue);
		} else if (key == "ice-pwd") {
			if (!mIcePwd)
				mIcePwd = string(attrValue);
		} else if (key == "ice-options") {
			mIceOptions.clear();
			for (auto opt : split(attrValue, ','))
				for (auto o : split(opt, ' '))
					mIceOptions.emplace_back(o);
		} else if (key == "fingerprint") {
			mFingerprint = parseFingerprint(attrValue);
		} else if (key == "setup") {
			if (attrValue == "active")
				mRole = Role::Active;
			else if (attrValue == "passive")
				mRole = Role::Passive;
			else if (attrValue == "actpass")
				mRole = Role::ActPass;
			else
				throw std::invalid_argument("Invalid setup attribute: \"" + string(attrValue) + "\"");
		} else if (key == "candidate") {
			pending.emplace_back(string(value));
		} else if (key == "end-of-candidates") {
			mEnded = true;
		} else if (key == "group" || key == "msid-semantic" || key == "extmap-allow-mixed" ||
			   key == "ice-lite") {
			// regenerated or not relevant
		} else if (!mEntries.empty()) {
			std::visit([&](auto &entry) { entry.parseSdpLine(line); }, mEntries.back());
		}
	}
	flushSection();

	// A section without a=mid keeps its index as mid; mids must be unique.
	for (size_t i = 0; i < mEntries.size(); ++i)
		for (size_t j = i + 1; j < mEntries.size(); ++j)
			if (entryAt(unsigned(i)).mid() == entryAt(unsigned(j)).mid())
				throw std::invalid_argument("Duplicate mid \"" + entryAt(unsigned(i)).mid() + "\"");
}

const Description::Entry &Description::entryAt(unsigned int index) const
{
	if (index >= mEntries.size())
		throw std::out_of_range("Media index out of range");
	return std::visit([](const auto &entry) -> const Entry & { return entry; }, mEntries[index]);
}

Description::Type Description::type() const
{
	return mType;
}

string Description::typeString() const
{
	return typeToString(mType);
}

Description::Role Description::role() const
{
	return mRole;
}

string Description::bundleMid() const
{
	for (unsigned i = 0; i < mEntries.size(); ++i)
		if (!entryAt(i).isRemoved())
			return entryAt(i).mid();
	return mEntries.empty() ? "0" : entryAt(0).mid();
}

std::vector<string> Description::iceOptions() const
{
	return mIceOptions;
}

optional<string> Description::iceUfrag() const
{
	return mIceUfrag;
}

optional<string> Description::icePwd() const
{
	return mIcePwd;
}

optional<CertificateFingerprint> Description::fingerprint() const
{
	return mFingerprint;
}

bool Description::ended() const
{
	return mEnded;
}

void Description::hintType(Type type)
{
	if (mType == Type::Unspec)
		mType = type;
}

void Description::setRole(Role role)
{
	mRole = role;
}

void Description::setIceCredentials(string ufrag, string pwd)
{
	mIceUfrag = std::move(ufrag);
	mIcePwd = std::move(pwd);
}

void Description::setIceOptions(std::vector<string> options)
{
	mIceOptions = std::move(options);
}

void Description::setFingerprint(CertificateFingerprint fingerprint)
{
	if (!fingerprint.isValid())
		throw std::invalid_argument("Invalid certificate fingerprint \"" + fingerprint.value + "\"");
	mFingerprint = std::move(fingerprint);
}

void Description::addCandidate(Candidate candidate)
{
	candidate.hintMid(bundleMid());
	if (std::find(mCandidates.begin(), mCandidates.end(), candidate) == mCandidates.end())
		mCandidates.emplace_back(std::move(candidate));
}

void Description::addCandidates(std::vector<Candidate> candidates)
{
	for (auto &c : candidates)
		addCandidate(std::move(c));
}

void Description::endCandidates()
{
	mEnded = true;
}

std::vector<Candidate> Description::candidates() const
{
	return mCandidates;
}

std::vector<Candidate> Description::extractCandidates()
{
	std::vector<Candidate> out;
	std::swap(out, mCandidates);
	mEnded = false;
	return out;
}

Description::operator string() const
{
	return generateSdp("\r\n");
}

string Description::generateSdp(string_view eol) const
{
	std::ostringstream sdp;
	sdp << "v=0" << eol;
	sdp << "o=" << mUsername << ' ' << mSessionId << " 0 IN IP4 127.0.0.1" << eol;
	sdp << "s=-" << eol;
	sdp << "t=0 0" << eol;

	std::vector<string> bundle;
	for (unsigned i = 0; i < mEntries.size(); ++i)
		if (!entryAt(i).isRemoved())
			bundle.push_back(entryAt(i).mid());
	if (!bundle.empty()) {
		sdp << "a=group:BUNDLE";
		for (const auto &mid : bundle)
			sdp << ' ' << mid;
		sdp << eol;
	}
	sdp << "a=msid-semantic:WMS *" << eol;
	if (!mIceOptions.empty()) {
		sdp << "a=ice-options:";
		for (size_t i = 0; i < mIceOptions.size(); ++i)
			sdp << (i ? "," : "") << mIceOptions[i];
		sdp << eol;
	}
	if (mFingerprint)
		sdp << "a=fingerprint:" << CertificateFingerprint::AlgorithmIdentifier(mFingerprint->algorithm) << ' '
		    << mFingerprint->value << eol;

	const string bundleId = bundleMid();
	for (unsigned i = 0; i < mEntries.size(); ++i) {
		const Entry &entry = entryAt(i);
		sdp << entry.generateSdp(eol);
		const char *setup = mRole == Role::Active ? "active" : mRole == Role::Passive ? "passive" : "actpass";
		sdp << "a=setup:" << setup << eol;
		if (mIceUfrag)
			sdp << "a=ice-ufrag:" << *mIceUfrag << eol;
		if (mIcePwd)
			sdp << "a=ice-pwd:" << *mIcePwd << eol;
		if (!mIceOptions.empty()) {
			sdp << "a=ice-options:";
			for (size_t k = 0; k < mIceOptions.size(); ++k)
				sdp << (k ? "," : "") << mIceOptions[k];
			sdp << eol;
		}
		if (mFingerprint)
			sdp << "a=fingerprint:" << CertificateFingerprint::AlgorithmIdentifier(mFingerprint->algorithm)
			    << ' ' << mFingerprint->value << eol;
		// Everything is bundled on one transport: its candidates go in the bundle section.
		if (entry.mid() == bundleId) {
			for (const auto &c : mCandidates)
				sdp << "a=" << c.candidate() << eol;
			if (mEnded)
				sdp << "a=end-of-candidates" << eol;
		}
	}
	return sdp.str();
}

bool Description::hasApplication() const
{
	return application() != nullptr;
}

bool Description::hasAudioOrVideo() const
{
	for (const auto &e : mEntries)
		if (std::holds_alternative<Media>(e) && !std::get<Media>(e).isRemoved())
			return true;
	return false;
}

bool Description::hasMid(string_view mid) const
{
	for (unsigned i = 0; i < mEntries.size(); ++i)
		if (entryAt(i).mid() == mid)
			return true;
	return false;
}

int Description::addMedia(Media media)
{
	for (auto &e : mEntries)
		if (std::holds_alternative<Media>(e) && std::get<Media>(e).mid() == media.mid()) {
			e = std::move(media);
			return int(&e - mEntries.data());
		}
	mEntries.emplace_back(std::move(media));
	return int(mEntries.size() - 1);
}

int Description::addMedia(Application application)
{
	mEntries.emplace_back(std::move(application));
	return int(mEntries.size() - 1);
}

int Description::addApplication(string mid)
{
	return addMedia(Application(std::move(mid)));
}

int Description::addVideo(string mid, Direction dir)
{
	return addMedia(Video(std::move(mid), dir));
}

int Description::addAudio(string mid, Direction dir)
{
	return addMedia(Audio(std::move(mid), dir));
}

void Description::clearMedia()
{
	mEntries.clear();
}

variant<Description::Media *, Description::Application *> Description::media(unsigned int index)
{
	if (index >= mEntries.size())
		throw std::out_of_range("Media index out of range");
	if (auto *m = std::get_if<Media>(&mEntries[index]))
		return m;
	return &std::get<Application>(mEntries[index]);
}

variant<const Description::Media *, const Description::Application *> Description::media(unsigned int index) const
{
	if (index >= mEntries.size())
		throw std::out_of_range("Media index out of range");
	if (auto *m = std::get_if<Media>(&mEntries[index]))
		return m;
	return &std::get<Application>(mEntries[index]);
}

unsigned int Description::mediaCount() const
{
	return unsigned(mEntries.size());
}

const Description::Application *Description::application() const
{
	for (const auto &e : mEntries)
		if (auto *app = std::get_if<Application>(&e); app && app->type() == "application")
			return app;
	return nullptr;
}

Description::Application *Description::application()
{
	return const_cast<Application *>(static_cast<const Description *>(this)->application());
}

Description::Type Description::stringToType(const string &typeString)
{
	if (typeString == "offer")
		return Type::Offer;
	if (typeString == "answer")
		return Type::Answer;
	if (typeString == "pranswer")
		return Type::Pranswer;
	if (typeString == "rollback")
		return Type::Rollback;
	return Type::Unspec;
}

string Description::typeToString(Type type)
{
	switch (type) {
	case Type::Offer:
		return "offer";
	case Type::Answer:
		return "answer";
	case Type::Pranswer:
		return "pranswer";
	case Type::Rollback:
		return "rollback";
	default:
		return "unspec";
	}
}

std::ostream &operator<<(std::ostream &out, const Description &description)
{
	return out << string(description);
}

std::ostream &operator<<(std::ostream &out, Description::Type type)
{
	return out << Description::typeToString(type);
}

std::ostream &operator<<(std::ostream &out, Description::Role role)
{
	return out << (role == Description::Role::Active    ? "active"
		       : role == Description::Role::Passive ? "passive"
							    : "actpass");
}

} // namespace rtc
