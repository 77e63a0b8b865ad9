#include "media/pacer.hpp"

#include "media/bytes.hpp"

#include <algorithm>

namespace rtc::impl {

Pacer::Pacer(Config config) : mConfig(config) {}

void Pacer::setTargetBitrate(optional<unsigned int> bitrate, int64_t nowMicros)
{
	refill(nowMicros);
	const bool starting = !mTarget;
	mTarget = bitrate && *bitrate > 0 ? bitrate : nullopt;
	// The first packet after pacing starts leaves at once, as it would have without.
	if (starting && mTarget)
		mBudgetBytes = pacingBitrate() * double(mConfig.intervalMicros) / 8e6;
}

bool Pacer::isRetransmission(const binary &packet)
{
	if (packet.size() < 12 || !isVersion2(packet.data()))
		return false;
	const uint32_t ssrc = readU32(packet.data() + 8);
	const uint16_t sequence = readU16(packet.data() + 2);
	auto [it, inserted] = mNewestSequence.try_emplace(ssrc, sequence);
	if (inserted)
		return false;
	if (int16_t(uint16_t(sequence - it->second)) <= 0)
		return true;
	it->second = sequence;
	return false;
}

void Pacer::refill(int64_t nowMicros)
{
	const int64_t elapsed = mLastRefill ? std::max<int64_t>(0, nowMicros - *mLastRefill) : 0;
	mLastRefill = std::max(nowMicros, mLastRefill.value_or(nowMicros));
	const double rate = pacingBitrate();
	if (rate <= 0) {
		mBudgetBytes = 0;
		return;
	}
	// Time spent with nothing to send is not saved up past one interval; while packets wait, a
	// late call (a busy machine holds timers back) still gets what its lateness earned, or the
	// pacer would fall behind its rate.
	const bool waiting = !mRetransmissions.empty() || !mVideo.empty();
	const double cap = rate * double(waiting ? mConfig.maxCatchUpMicros : mConfig.intervalMicros) / 8e6;
	mBudgetBytes = std::min(mBudgetBytes + rate * double(elapsed) / 8e6, std::max(cap, mBudgetBytes));
}

void Pacer::enqueue(binary packet, Kind kind, int64_t nowMicros)
{
	refill(nowMicros);
	if (queuedPackets() >= mConfig.maxPackets)
		dropOldestVideo();
	auto *queue = &mVideo;
	if (kind == Kind::Audio) {
		queue = &mAudio;
	} else if (isRetransmission(packet)) {
		if (!admitRetransmission(packet, nowMicros)) {
			++mRefused;
			return;
		}
		queue = &mRetransmissions;
	}
	mQueuedBytes += packet.size();
	queue->push_back({std::move(packet), nowMicros});
}

bool Pacer::admitRetransmission(const binary &packet, int64_t nowMicros)
{
	const auto header = [](const binary &p) {
		return std::make_pair(readU32(p.data() + 8), readU16(p.data() + 2));
	};
	for (const auto &held : mRetransmissions)
		if (header(held.packet) == header(packet))
			return false;
	if (!mTarget)
		return true;
	while (!mRetransmitted.empty() && mRetransmitted.front().first <= nowMicros - 1'000'000)
		mRetransmitted.pop_front();
	size_t bytes = packet.size();
	for (const auto &[at, size] : mRetransmitted)
		bytes += size;
	if (double(bytes) * 8 > mConfig.retransmissionShare * double(*mTarget))
		return false;
	mRetransmitted.emplace_back(nowMicros, packet.size());
	return true;
}

void Pacer::dropOldestVideo()
{
	for (auto *queue : {&mVideo, &mRetransmissions, &mAudio})
		if (!queue->empty()) {
			mQueuedBytes -= queue->front().packet.size();
			queue->pop_front();
			++mDropped;
			return;
		}
}

void Pacer::pop(std::deque<Held> &queue, std::vector<binary> &out)
{
	mQueuedBytes -= queue.front().packet.size();
	mBudgetBytes -= double(queue.front().packet.size());
	out.push_back(std::move(queue.front().packet));
	queue.pop_front();
}

void Pacer::dropStale(int64_t nowMicros)
{
	for (auto *queue : {&mRetransmissions, &mVideo})
		while (!queue->empty() && nowMicros - queue->front().since > mConfig.maxQueueMicros) {
			mQueuedBytes -= queue->front().packet.size();
			queue->pop_front();
			++mDropped;
		}
}

std::vector<binary> Pacer::take(int64_t nowMicros)
{
	refill(nowMicros);
	if (mTarget)
		dropStale(nowMicros);
	std::vector<binary> out;
	while (!mAudio.empty())
		pop(mAudio, out);
	// Without a target everything leaves as it came; with one, while the budget lasts (the last
	// packet may overdraw it, and the next refill pays that back).
	while ((!mTarget || mBudgetBytes > 0) && (!mRetransmissions.empty() || !mVideo.empty()))
		pop(!mRetransmissions.empty() ? mRetransmissions : mVideo, out);
	if (!mTarget)
		mBudgetBytes = 0;
	return out;
}

optional<int64_t> Pacer::nextSendMicros() const
{
	if (queuedPackets() == 0)
		return nullopt;
	const int64_t last = mLastRefill.value_or(0);
	const double rate = pacingBitrate();
	if (!mAudio.empty() || rate <= 0 || mBudgetBytes > 0)
		return last;
	// The first moment the budget is positive again.
	return last + int64_t(-mBudgetBytes * 8e6 / rate) + 1;
}

} // namespace rtc::impl
