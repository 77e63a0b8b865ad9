// Session descriptions from anywhere: parsing throws std::invalid_argument or succeeds, and what
// it accepted can be written out and read again.
#include "rtc/description.hpp"

#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const std::string sdp(reinterpret_cast<const char *>(data), size);
	try {
		rtc::Description description(sdp, "offer");
		const std::string written = description.generateSdp();
		rtc::Description again(written, "offer");
		again.generateSdp();
	} catch (const std::invalid_argument &) {
	}
	return 0;
}
