// What start, stop and the setters do: every row of the failure table with its Polish message and
// a clean teardown, stop on a pipeline at any stage, and the restart rule of the setters.
//
// Most failures are real (missing or unsuitable sources). The OBS calls that cannot be made to
// fail in a working OBS (a private scene, a view, an audio output, settings that OBS always has)
// are refused through the linker's --wrap for the duration of one start.
#include "sender-fixture.hpp"

#include "transport/peer-transport.hpp"

#include <media-io/audio-io.h>
#include <util/bmem.h>

#include <QMetaMethod>

#include <functional>

namespace duetcast_sender_test {
namespace {

// The OBS call that refuses during the next start, if any.
enum class Refuse {
	Nothing,
	VideoInfo,
	PrivateScene,
	SceneItem,
	View,
	ViewVideo,
	AudioInfo,
	AudioOutput,
	VideoEncoder,
	OpusEncoder,
	Output,
	OutputStart,
};
// start_refusing sets this around a single start, so OBS calls made outside it reach the real
// functions.
Refuse refused = Refuse::Nothing;

bool refuses(Refuse call)
{
	return refused == call;
}

} // namespace
} // namespace duetcast_sender_test

using duetcast_sender_test::Refuse;
using duetcast_sender_test::refuses;

extern "C" {
// With --wrap, a call to obs_view_create links to __wrap_obs_view_create, while
// __real_obs_view_create names the original. C linkage keeps these names unmangled, and every
// signature has to match the OBS one, since the linker compares names only.
bool __real_obs_get_video_info(obs_video_info *ovi);
obs_scene_t *__real_obs_scene_create_private(const char *name);
obs_sceneitem_t *__real_obs_scene_add(obs_scene_t *scene, obs_source_t *source);
obs_view_t *__real_obs_view_create(void);
video_t *__real_obs_view_add(obs_view_t *view);
bool __real_obs_get_audio_info(obs_audio_info *oai);
int __real_audio_output_open(audio_t **audio, audio_output_info *info);
obs_encoder_t *__real_obs_video_encoder_create(const char *id, const char *name, obs_data_t *settings,
					       obs_data_t *hotkey_data);
obs_encoder_t *__real_obs_audio_encoder_create(const char *id, const char *name, obs_data_t *settings, size_t mixer_idx,
					       obs_data_t *hotkey_data);
obs_output_t *__real_obs_output_create(const char *id, const char *name, obs_data_t *settings, obs_data_t *hotkey_data);
bool __real_obs_output_start(obs_output_t *output);

// A refusal short-circuits before the real call, so ovi stays as the caller passed it.
bool __wrap_obs_get_video_info(obs_video_info *ovi)
{
	return !refuses(Refuse::VideoInfo) && __real_obs_get_video_info(ovi);
}
obs_scene_t *__wrap_obs_scene_create_private(const char *name)
{
	return refuses(Refuse::PrivateScene) ? nullptr : __real_obs_scene_create_private(name);
}
obs_sceneitem_t *__wrap_obs_scene_add(obs_scene_t *scene, obs_source_t *source)
{
	return refuses(Refuse::SceneItem) ? nullptr : __real_obs_scene_add(scene, source);
}
obs_view_t *__wrap_obs_view_create(void)
{
	return refuses(Refuse::View) ? nullptr : __real_obs_view_create();
}
// The view already exists when this refuses, so the failure comes one stage later than
// Refuse::View and the teardown has more to undo.
video_t *__wrap_obs_view_add(obs_view_t *view)
{
	return refuses(Refuse::ViewVideo) ? nullptr : __real_obs_view_add(view);
}
bool __wrap_obs_get_audio_info(obs_audio_info *oai)
{
	return !refuses(Refuse::AudioInfo) && __real_obs_get_audio_info(oai);
}
// Failure is an int code here, not a null pointer, and a refusal leaves *audio unwritten.
int __wrap_audio_output_open(audio_t **audio, audio_output_info *info)
{
	return refuses(Refuse::AudioOutput) ? AUDIO_OUTPUT_FAIL : __real_audio_output_open(audio, info);
}
// Refuses whatever the id, so no H.264 candidate gets past its creation.
obs_encoder_t *__wrap_obs_video_encoder_create(const char *id, const char *name, obs_data_t *settings,
					       obs_data_t *hotkey_data)
{
	return refuses(Refuse::VideoEncoder) ? nullptr
					     : __real_obs_video_encoder_create(id, name, settings, hotkey_data);
}
// Refuses every Opus type, so falling back to a second one cannot rescue the start.
obs_encoder_t *__wrap_obs_audio_encoder_create(const char *id, const char *name, obs_data_t *settings, size_t mixer_idx,
					       obs_data_t *hotkey_data)
{
	return refuses(Refuse::OpusEncoder)
		       ? nullptr
		       : __real_obs_audio_encoder_create(id, name, settings, mixer_idx, hotkey_data);
}
obs_output_t *__wrap_obs_output_create(const char *id, const char *name, obs_data_t *settings, obs_data_t *hotkey_data)
{
	return refuses(Refuse::Output) ? nullptr : __real_obs_output_create(id, name, settings, hotkey_data);
}
bool __wrap_obs_output_start(obs_output_t *output)
{
	if (!refuses(Refuse::OutputStart))
		return __real_obs_output_start(output);
	// The sender's message ends with the output's last error, so this text has to match the end of
	// the last row in failure_cases.
	obs_output_set_last_error(output, "refused by the test");
	return false;
}
}

namespace duetcast_sender_test {
namespace {

const auto *environment = testing::AddGlobalTestEnvironment(new SenderObsEnvironment);

// The chosen sources are not in the program here, so whether they show is the sender's doing.
class SenderControlTest : public SenderFixture {
protected:
	void SetUp() override
	{
		SenderFixture::SetUp();
		obs_set_output_source(0, nullptr);
	}

	// Runs one start with the given call refused and lifts the refusal before returning, so the
	// checks that follow talk to an unrestricted OBS.
	bool start_refusing(Refuse call)
	{
		refused = call;
		const bool started = sender.start(&transport);
		refused = Refuse::Nothing;
		return started;
	}

	// Nothing of a pipeline is left: no output, encoder, activation or capture.
	void expect_torn_down(const std::string &context)
	{
		SCOPED_TRACE(context);
		EXPECT_FALSE(sender.is_active());
		EXPECT_TRUE(sender.active_encoder().isEmpty());
		EXPECT_TRUE(output_names().empty());
		// The lookup returns a new reference; the auto-release wrapper drops it again, so the
		// check itself keeps no encoder alive.
		EXPECT_EQ(OBSEncoderAutoRelease(obs_get_encoder_by_name("korvan-duetcast-video")).Get(), nullptr);
		EXPECT_EQ(OBSEncoderAutoRelease(obs_get_encoder_by_name("korvan-duetcast-audio")).Get(), nullptr);
		// Showing means displayed in any view, active means part of a main one. Both are checked
		// because a pipeline could give back one and keep the other.
		EXPECT_FALSE(obs_source_showing(pattern));
		EXPECT_FALSE(obs_source_active(pattern));
		EXPECT_FALSE(obs_source_active(tone));
	}

	// Never started here: these tests need only a transport that is not null, as the sender starts
	// its output without a connection.
	korvan::PeerTransport transport;
};

// One failing start: the sender's settings, the OBS call to refuse, and the one message expected
// in errorOccurred.
struct FailureCase {
	const char *name;
	bool send_audio;
	const char *video;
	const char *audio;
	Refuse refuse;
	const char *message;
	// True where the names alone decide the failure: the start must then end before anything is
	// logged.
	bool builds_nothing;
};

// The rows follow the stages of a start, from the names through sources, scene, view and sound to
// encoders and output. Rows with Refuse::Nothing fail by their names alone; the others use good
// names, so that only the refused call can be the cause. With sound off the message asks for the
// picture source alone, and the output row can leave the audio name empty.
const FailureCase failure_cases[] = {
	{"sound on, no names", true, "", "", Refuse::Nothing, "Wybierz źródło obrazu i źródło dźwięku", true},
	{"sound on, no audio name", true, "pattern", "", Refuse::Nothing, "Wybierz źródło obrazu i źródło dźwięku",
	 true},
	{"sound on, no video name", true, "", "tone", Refuse::Nothing, "Wybierz źródło obrazu i źródło dźwięku", true},
	{"sound off, no video name", false, "", "tone", Refuse::Nothing, "Wybierz źródło obrazu", true},
	{"video source missing", true, "missing", "tone", Refuse::Nothing, "Nie znaleziono wybranego źródła obrazu",
	 false},
	{"audio-only source as video", true, "tone", "tone", Refuse::Nothing, "Nie znaleziono wybranego źródła obrazu",
	 false},
	{"audio source missing", true, "pattern", "missing", Refuse::Nothing, "Nie znaleziono wybranego źródła dźwięku",
	 false},
	{"video-only source as audio", true, "pattern", "pattern", Refuse::Nothing,
	 "Nie znaleziono wybranego źródła dźwięku", false},
	{"no video settings", true, "pattern", "tone", Refuse::VideoInfo, "OBS nie udostępnił ustawień obrazu", false},
	{"no private scene", true, "pattern", "tone", Refuse::PrivateScene,
	 "Nie udało się sklonować wybranego źródła obrazu", false},
	{"no scene item", true, "pattern", "tone", Refuse::SceneItem, "Nie udało się sklonować wybranego źródła obrazu",
	 false},
	{"no view", true, "pattern", "tone", Refuse::View, "Nie udało się utworzyć niezależnego widoku Duetcast",
	 false},
	{"no view video", true, "pattern", "tone", Refuse::ViewVideo,
	 "Nie udało się utworzyć niezależnego obrazu Duetcast", false},
	{"no audio settings", true, "pattern", "tone", Refuse::AudioInfo, "OBS nie udostępnił ustawień dźwięku", false},
	{"no private audio output", true, "pattern", "tone", Refuse::AudioOutput,
	 "Nie udało się utworzyć niezależnego dźwięku Duetcast", false},
	{"no Opus encoder", true, "pattern", "tone", Refuse::OpusEncoder,
	 "OBS nie udostępnia żadnego działającego kodera Opus", false},
	{"no H.264 encoder created", true, "pattern", "tone", Refuse::VideoEncoder,
	 "OBS nie uruchomił żadnego kodera H.264", false},
	{"no output created", false, "pattern", "", Refuse::Output, "OBS nie uruchomił żadnego kodera H.264", false},
	// The last encoder type this OBS has; the hardware ones after it in the list are not attempted.
	{"no output starts", true, "pattern", "tone", Refuse::OutputStart,
	 "OBS nie uruchomił żadnego kodera H.264. Ostatnia próba: obs_x264: refused by the test", false},
};

TEST_F(SenderControlTest, EveryFailureReportsItsMessageAndLeavesNothingBehind)
{
	// All rows share one sender, so each sets the sound flag and both names again. A failure that
	// left something behind would also disturb the rows after it.
	for (const FailureCase &c : failure_cases) {
		SCOPED_TRACE(c.name);
		clear_log();
		errors.clear();
		sender.set_send_audio(c.send_audio);
		sender.set_sources(c.video, c.audio);
		EXPECT_FALSE(start_refusing(c.refuse));
		// Comparing whole lists demands exactly one error: a second report for the same failure
		// would fail the row as well.
		EXPECT_EQ(errors, QStringList{QString::fromUtf8(c.message)});
		expect_torn_down(c.name);
		if (c.builds_nothing) {
			EXPECT_TRUE(log_lines().empty());
		}
	}
	// The Opus failure tries no further H.264 candidate.
	errors.clear();
	clear_log();
	sender.set_sources("pattern", "tone");
	EXPECT_FALSE(start_refusing(Refuse::OpusEncoder));
	// This line would be logged for a candidate that was tried and did not start; none may appear,
	// since without Opus no other H.264 encoder can help.
	EXPECT_EQ(count_log_lines("[Korvan Duetcast] encoder failed to start: "), 0u);

	// A failed start leaves a sender that starts normally.
	errors.clear();
	// Puts obs_x264 at the front of the candidates, so this start does not depend on which
	// hardware encoders the machine has.
	sender.set_encoder("obs_x264");
	EXPECT_TRUE(sender.start(&transport));
	EXPECT_TRUE(errors.isEmpty());
	EXPECT_TRUE(obs_source_showing(pattern));
	EXPECT_TRUE(obs_source_active(tone));
	sender.stop();
	expect_torn_down("after a normal stop");
}

TEST_F(SenderControlTest, StartWithoutTransportOrSoundAndStopAtAnyTime)
{
	// stop on a sender that never started, and twice.
	sender.stop();
	sender.stop();
	expect_torn_down("stop before start");

	sender.set_sources("pattern", "tone");
	// The sources are valid, so the null transport alone stops this start; it returns false
	// without reporting an error.
	EXPECT_FALSE(sender.start(nullptr));
	EXPECT_TRUE(errors.isEmpty());
	expect_torn_down("no transport");

	// Without sound no audio source is needed or touched.
	sender.set_send_audio(false);
	// The empty audio name would be refused with sound on, as in the failure table; with sound off
	// it must not matter.
	sender.set_sources("pattern", "");
	sender.set_encoder("obs_x264");
	ASSERT_TRUE(sender.start(&transport)) << errors.join("; ").toStdString();
	EXPECT_FALSE(obs_source_active(tone));
	EXPECT_FALSE(sender.sends_audio());
	sender.stop();
	sender.stop();
	expect_torn_down("sound off");

	// OBS stops the output by itself: the sender is no longer active, and the next start builds
	// anew without leaving the old pipeline behind.
	sender.set_send_audio(true);
	sender.set_sources("pattern", "tone");
	ASSERT_TRUE(sender.start(&transport));
	// Goes behind the sender's back, straight to OBS. The reference from the lookup lasts until
	// the end of this statement, so it does not keep the old output alive for the checks below.
	obs_output_stop(OBSOutputAutoRelease(obs_get_output_by_name("Korvan Duetcast")));
	EXPECT_FALSE(sender.is_active());
	ASSERT_TRUE(sender.start(&transport));
	EXPECT_TRUE(sender.is_active());
	// Compares the full list of outputs: the start above ran without a stop before it, so an old
	// output that was not released would show up here.
	EXPECT_EQ(output_names(), std::vector<std::string>{"Korvan Duetcast"});
	sender.stop();
	expect_torn_down("after OBS stopped the output");

	// The destructor stops a running pipeline.
	{
		// A second sender in its own scope, so that the closing brace runs its destructor with the
		// pipeline still up.
		korvan::ObsMediaSender running;
		running.set_sources("pattern", "tone");
		running.set_encoder("obs_x264");
		ASSERT_TRUE(running.start(&transport));
		EXPECT_TRUE(obs_source_active(tone));
	}
	// is_active asks the fixture's sender, which was already stopped. What proves the destructor's
	// work are the output and encoder names and the source flags, which belong to OBS as a whole.
	expect_torn_down("destroyed while running");
}

TEST(SenderMetaObjectTest, OneSignalAndNothingElseInvokable)
{
	const QMetaObject &meta = korvan::ObsMediaSender::staticMetaObject;
	EXPECT_STREQ(meta.className(), "korvan::ObsMediaSender");
	// methodCount includes what QObject brings, and methodOffset is the number of those inherited
	// methods, so the difference is the class's own: one, which leaves no room for a slot or an
	// invokable.
	ASSERT_EQ(meta.methodCount() - meta.methodOffset(), 1);
	const QMetaMethod signal = meta.method(meta.methodOffset());
	EXPECT_EQ(signal.methodType(), QMetaMethod::Signal);
	EXPECT_EQ(signal.methodSignature(), "errorOccurred(QString)");
	EXPECT_EQ(signal.parameterNames(), QList<QByteArray>{"message"});
	// A new sender has sound on and high quality; the setter test below counts on both defaults.
	korvan::ObsMediaSender sender;
	EXPECT_EQ(sender.quality_label(), "Wysoka jakość");
	EXPECT_TRUE(sender.sends_audio());
	EXPECT_FALSE(sender.is_active());
	EXPECT_TRUE(sender.active_encoder().isEmpty());
}

// One setter call on a running sender, and whether it may rebuild the pipeline.
struct SetterCase {
	const char *name;
	std::function<void(korvan::ObsMediaSender &)> change;
	bool restarts;
};

TEST_F(SenderControlTest, SettersRestartARunningPipelineOnlyWhenTheValueChanges)
{
	// Held to the end of the test, because the sender is given only the name and must still find
	// the source at each restart.
	OBSSourceAutoRelease pattern2 = create_pattern_source("pattern2", 320, 240);
	sender.set_sources("pattern", "tone");
	sender.set_encoder("obs_x264");
	ASSERT_TRUE(sender.start(&transport));

	// The order matters, as every row starts from the state the previous one left: "same encoder"
	// has to come before the switch to automatic, and "High" changes nothing only while the
	// quality is still high.
	const SetterCase cases[] = {
		{"same sources", [](auto &s) { s.set_sources("pattern", "tone"); }, false},
		{"new video source", [](auto &s) { s.set_sources("pattern2", "tone"); }, true},
		{"same encoder", [](auto &s) { s.set_encoder("obs_x264"); }, false},
		{"automatic encoder", [](auto &s) { s.set_encoder(""); }, true},
		{"same quality", [](auto &s) { s.set_quality("high"); }, false},
		{"unknown quality means high", [](auto &s) { s.set_quality("High"); }, false},
		{"lower quality", [](auto &s) { s.set_quality("low"); }, true},
		{"same sound flag", [](auto &s) { s.set_send_audio(true); }, false},
		{"sound off", [](auto &s) { s.set_send_audio(false); }, true},
	};
	for (const SetterCase &c : cases) {
		SCOPED_TRACE(c.name);
		clear_log();
		c.change(sender);
		// A restart is exactly one stop and one start. The log was cleared just before the change,
		// so earlier rows do not count.
		EXPECT_EQ(starts(), c.restarts ? 1u : 0u);
		EXPECT_EQ(count_log_lines("Output 'Korvan Duetcast': stopping"), c.restarts ? 1u : 0u);
		EXPECT_TRUE(sender.is_active());
		EXPECT_TRUE(errors.isEmpty());
	}
	// The state after all rows together: pattern2, automatic encoder, low quality, no sound. The
	// old picture source must have been let go by the restart that replaced it.
	EXPECT_TRUE(obs_source_showing(pattern2));
	EXPECT_FALSE(obs_source_showing(pattern));
	EXPECT_EQ(sender.quality_label(), "Niska");
	EXPECT_FALSE(sender.sends_audio());
	EXPECT_FALSE(obs_source_active(tone));
	// The log holds only the last row's restart, the one for "sound off". It still reports low
	// quality at 2500 Kbps, so a restart keeps the values set by earlier rows.
	EXPECT_EQ(count_log_lines("[Korvan Duetcast] encoder started successfully: obs_x264; quality: low; bitrate: "
				  "2500 Kbps"),
		  1u);

	// A restart that fails only reports; the setters then merely store.
	sender.set_send_audio(true);
	clear_log();
	// The sender is still running here, so this change triggers a restart, which stops the old
	// pipeline and then fails on the audio source.
	sender.set_sources("pattern", "missing");
	EXPECT_EQ(errors, QStringList{"Nie znaleziono wybranego źródła dźwięku"});
	EXPECT_FALSE(sender.is_active());
	sender.set_quality("medium");
	// The names are good again, yet the sender stays stopped: a setter restarts a running pipeline
	// but does not start a stopped one.
	sender.set_sources("pattern", "tone");
	// Counted since the log was cleared, so it covers the failed restart too: that one never got
	// as far as a started output.
	EXPECT_EQ(starts(), 0u);
	EXPECT_EQ(sender.quality_label(), "Średnia");
	expect_torn_down("stopped after a failed restart");
}

} // namespace
} // namespace duetcast_sender_test
