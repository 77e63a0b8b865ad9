// ICE candidate lines from anywhere: parsing throws std::invalid_argument or succeeds.
#include "rtc/candidate.hpp"

#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const std::string line(reinterpret_cast<const char *>(data), size);
	try {
		rtc::Candidate candidate(line, "0");
		rtc::Candidate again(candidate.candidate(), candidate.mid());
	} catch (const std::invalid_argument &) {
	}
	return 0;
}
