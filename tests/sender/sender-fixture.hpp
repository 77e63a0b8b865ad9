// The fixture of the sender tests that run a whole pipeline: the user's own scene with a test
// pattern on output channel 0, a tone source, and one sender whose error texts are recorded.
#pragma once

#include "sender-test-support.hpp"

#include "sender/obs-media-sender.hpp"

#include <QScopeGuard>
#include <QString>
#include <QStringList>

namespace duetcast_sender_test {

class SenderFixture : public testing::Test {
protected:
	void SetUp() override
	{
		clear_log();
		QObject::connect(&sender, &korvan::ObsMediaSender::errorOccurred,
				 [this](const QString &message) { errors << message; });
		pattern = create_pattern_source("pattern");
		tone = create_tone_source("tone");
		user_scene = obs_scene_create("Scene");
		obs_scene_add(user_scene, pattern);
		obs_set_output_source(0, obs_scene_get_source(user_scene));
	}

	void TearDown() override
	{
		sender.stop();
		obs_set_output_source(0, nullptr);
		user_scene = nullptr;
		pattern = nullptr;
		tone = nullptr;
		obs_wait_for_destroy_queue();
	}

	// The sender has to stop before a transport it sends into is destroyed. A test declares this
	// right after its own transports, so it runs first, also when an assertion ends the test early.
	[[nodiscard]] auto stop_sender_on_exit()
	{
		return qScopeGuard([this] { sender.stop(); });
	}

	// How often the sender has started an encoder since the test began.
	static size_t starts() { return count_log_lines("[Korvan Duetcast] encoder started successfully: "); }

	korvan::ObsMediaSender sender;
	QStringList errors;
	OBSSourceAutoRelease pattern;
	OBSSourceAutoRelease tone;
	OBSSceneAutoRelease user_scene;
};

} // namespace duetcast_sender_test
