// OBS input types that a test program makes itself: each source generates its pictures and sound on
// threads of its own and hands them to OBS as an asynchronous source does, so that a test knows
// exactly what went in. The moving test pattern and a sine tone are here; a test brings other
// pictures or sounds as functions.
#pragma once

#include <obs.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace duetcast_test {

struct Yuv {
	int y, u, v;
};

// A picture with tightly packed I420 planes.
struct I420Picture {
	I420Picture(uint32_t width, uint32_t height);
	void fill(Yuv colour);

	uint32_t width, height;
	std::vector<uint8_t> y, u, v;
};

// Picture n of the moving test pattern: equal vertical bars of the given colours, and a white 32x32
// block that moves 8 pixels a picture along the bottom band, so that every picture differs.
void paint_pattern(I420Picture &picture, const std::vector<Yuv> &bars, uint64_t n);

// Draws picture n, which OBS gets stamped with `timestamp_ns`.
using PicturePainter = std::function<void(I420Picture &picture, uint64_t n, uint64_t timestamp_ns)>;
// Writes one packet of 48 kHz sound whose first sample plays at `timestamp_ns`.
using SoundWriter = std::function<void(std::vector<float> &samples, uint64_t timestamp_ns)>;

// What one generated source sends: `fps` pictures a second when there is a painter, a packet of
// sound every 10 ms when there is a writer (the same samples on both channels unless mono).
struct Generator {
	uint32_t width = 640, height = 480, fps = 30;
	PicturePainter paint;
	SoundWriter sound;
	bool mono = false;
};

// A sine of `frequency` Hz at half of full scale, its phase running on from packet to packet.
SoundWriter sine_sound(double frequency);

// Registers the input type `id` (after obs_startup): each source of it runs the generator that
// make() returns for the source's settings, until the source is destroyed.
void register_generated_source(const char *id, const char *display_name, uint32_t output_flags,
			       std::function<Generator(obs_data_t *settings)> make);

// Runs `tick` every `period` on its own thread until destroyed.
class Ticker {
public:
	Ticker(std::chrono::nanoseconds period, std::function<void(uint64_t)> tick)
	    : thread([this, period, tick = std::move(tick)] {
		      auto due = std::chrono::steady_clock::now();
		      for (uint64_t n = 0; running; n++) {
			      tick(n);
			      due += period;
			      std::this_thread::sleep_until(due);
		      }
	      })
	{
	}
	~Ticker()
	{
		running = false;
		thread.join();
	}

private:
	std::atomic<bool> running{true};
	std::thread thread;
};

} // namespace duetcast_test
