// Hooks for tests that need conditions a real network does not produce on demand.
#pragma once

#include <cstddef>
#include <functional>

namespace rtc::impl::testing {

// Decides for each outgoing RTP packet (before encryption) whether it is sent; RTCP is never
// filtered. An empty function sends everything. Applies to every connection of the process.
void setOutgoingRtpFilter(std::function<bool(const std::byte *data, size_t size)> keep);

bool keepOutgoingRtp(const std::byte *data, size_t size);

} // namespace rtc::impl::testing
