/*
 * Registers three test inputs that share one generator setup, given a picture, a tone or both.
 */
#include "dock/test-sources.hpp"

#include "support/generated-sources.hpp"

namespace duetcast_test {
namespace {

// What a source of one of the three types sends; the tone is mono.
Generator pattern_and_tone(bool picture, bool tone)
{
	Generator generator;
	generator.width = kPatternWidth;
	generator.height = kPatternHeight;
	if (picture)
		generator.paint = [](I420Picture &target, uint64_t n, uint64_t) {
			// The first colour fills the left half; {16, 128, 128} is black in limited-range YUV,
			// where luma starts at 16.
			paint_pattern(target, {{kPatternY, kPatternU, kPatternV}, {16, 128, 128}}, n);
		};
	if (tone)
		generator.sound = sine_sound(440.0);
	generator.mono = true;
	return generator;
}

} // namespace

void register_test_sources()
{
	// A function-local static is initialised once, so each later call, such as from another test
	// suite, skips the lambda and registers no type twice.
	static const bool registered = [] {
		register_generated_source("duetcast_test_av", "Duetcast test generator",
					  OBS_SOURCE_ASYNC_VIDEO | OBS_SOURCE_AUDIO,
					  [](obs_data_t *) { return pattern_and_tone(true, true); });
		register_generated_source("duetcast_test_picture", "Duetcast test generator", OBS_SOURCE_ASYNC_VIDEO,
					  [](obs_data_t *) { return pattern_and_tone(true, false); });
		register_generated_source("duetcast_test_tone", "Duetcast test generator", OBS_SOURCE_AUDIO,
					  [](obs_data_t *) { return pattern_and_tone(false, true); });
		return true;
	}();
	(void)registered;
}

} // namespace duetcast_test
