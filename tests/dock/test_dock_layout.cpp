// The dock as built: its widgets in order with their texts and states, the saved choices, and the
// source lists that follow OBS. No service is needed: nothing here logs in.
#include "dock/dock-fixture.hpp"
#include "dock/test-sources.hpp"
#include "duetcast-version.hpp"

#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSpacerItem>
#include <QTimer>

#include <obs.hpp>

using namespace duetcast_test;

namespace {

// One widget's expected state in a fresh dock. A null row_label skips the form check. An empty
// one, as for send_audio_check, still runs it and expects no label text beside the field.
struct WidgetRow {
	const char *name;
	const char *qt_class;
	QString text;        // label, button or line edit text
	QString placeholder; // line edits and combos
	bool enabled;
	QString row_label = QString(); // the form row's label, for fields of a form
};

// A null string, which QString's == treats as equal to an empty one. It has to stand above the
// table that copies it, because globals of one file are initialised from top to bottom.
const QString kNone;

// The column from top to bottom.
const std::vector<WidgetRow> kWidgetTable = {
	{"title_label", "QLabel", "KORVAN DUETCAST · PC A ↔ PC B", kNone, true},
	{"master_switch", "QCheckBox", "Duetcast włączony", kNone, true},
	{"status_label", "QLabel", "Duetcast wyłączony — nie działa w tle", kNone, true},
	{"media_label", "QLabel", "Media: wyłączone", kNone, true},
	{"link_label", "QLabel", "", kNone, true},
	{"server_edit", "QLineEdit", "http://127.0.0.1:8080", kNone, false, "Serwer"},
	{"login_edit", "QLineEdit", "", kNone, false, "Login"},
	{"password_edit", "QLineEdit", "", kNone, false, "Hasło"},
	{"login_button", "QPushButton", "Zaloguj", kNone, false},
	{"register_button", "QPushButton", "Utwórz konto", kNone, false},
	{"room_name_edit", "QLineEdit", "PC A - PC B", kNone, false},
	{"create_room_button", "QPushButton", "Utwórz pokój", kNone, false},
	{"invite_code_edit", "QLineEdit", "", "KOD 6 ZNAKÓW", false},
	{"join_button", "QPushButton", "Dołącz", kNone, false},
	{"room_code_label", "QLabel", "Kod pokoju pojawi się tutaj", kNone, true},
	{"video_source_combo", "QComboBox", "", "Brak źródła obrazu — dodaj je w OBS", false, "Wysyłany obraz"},
	{"audio_source_combo", "QComboBox", "", "Brak źródła audio — dodaj je w OBS", false, "Wysyłany dźwięk"},
	{"send_audio_check", "QCheckBox", "Wysyłaj dźwięk", kNone, false, ""},
	{"encoder_combo", "QComboBox", "Automatycznie (zalecane)", kNone, false, "Koder H.264"},
	{"quality_combo", "QComboBox", "Wysoka jakość", kNone, false, "Jakość kamery"},
	{"refresh_button", "QPushButton", "Odśwież urządzenia", kNone, false},
	{"devices_label", "QLabel", "Znaleziono: obraz 0 · audio 0 · wybierz wymagane źródła, aby wysyłać", kNone,
	 true},
	{"info_label", "QLabel",
	 "Duetcast klonuje wybrane źródło w tle. Aktywna scena i normalny stream pozostają bez zmian. Profile: "
	 "Bezstratna jakość 20 Mb/s, Wysoka 12 Mb/s, Średnia 6 Mb/s, Niska 2,5 Mb/s.",
	 kNone, true},
};

// Tries the widget kinds one after another. QAbstractButton covers both push buttons and check
// boxes. Another kind gives a marker text, so it fails the comparison and does not pass for an
// empty widget.
QString shown_text(QWidget *widget)
{
	if (auto *label = qobject_cast<QLabel *>(widget))
		return label->text();
	if (auto *button = qobject_cast<QAbstractButton *>(widget))
		return button->text();
	if (auto *edit = qobject_cast<QLineEdit *>(widget))
		return edit->text();
	if (auto *combo = qobject_cast<QComboBox *>(widget))
		return combo->currentText();
	return QStringLiteral("<no text>");
}

QString placeholder_of(QWidget *widget)
{
	if (auto *edit = qobject_cast<QLineEdit *>(widget))
		return edit->placeholderText();
	if (auto *combo = qobject_cast<QComboBox *>(widget))
		return combo->placeholderText();
	// Labels and buttons have no placeholder; the null result equals kNone in their table rows.
	return QString();
}

// The column as a list of entries: a widget's name, "spacing N", "stretch", or a sub-layout's
// kind with its entries in brackets.
QStringList describe(QLayout *layout)
{
	// Takes the items in layout order and calls itself for nested rows. Only object names and
	// spacer kinds are recorded, so texts can change without touching the result.
	QStringList entries;
	for (int i = 0; i < layout->count(); ++i) {
		QLayoutItem *item = layout->itemAt(i);
		if (QWidget *widget = item->widget()) {
			entries << widget->objectName();
		} else if (auto *form = qobject_cast<QFormLayout *>(item->layout())) {
			// A form is also a QLayout, so it has to be recognised before the general branch
			// below, which would list its row labels among the fields.
			QStringList fields;
			// Reads the field column only, since form_row_label covers the labels. A row without a
			// field is left out.
			for (int row = 0; row < form->rowCount(); ++row)
				if (QLayoutItem *field = form->itemAt(row, QFormLayout::FieldRole))
					fields << field->widget()->objectName();
			entries << QStringLiteral("form[") + fields.join(QLatin1Char(' ')) + QLatin1Char(']');
		} else if (QLayout *row = item->layout()) {
			entries << QStringLiteral("row[") + describe(row).join(QLatin1Char(' ')) + QLatin1Char(']');
		} else if (QSpacerItem *spacer = item->spacerItem()) {
			// A stretch can grow vertically and a fixed spacing cannot. In the dock's column, a
			// fixed spacer 8 pixels high comes out as "spacing 8".
			entries << (spacer->expandingDirections() & Qt::Vertical
					    ? QStringLiteral("stretch")
					    : QStringLiteral("spacing %1").arg(spacer->sizeHint().height()));
		}
	}
	return entries;
}

// The text of the label beside a field of one of the column's forms; null when it is in none.
QString form_row_label(QLayout *column, QWidget *field)
{
	for (int i = 0; i < column->count(); ++i) {
		// An item that is a widget or a spacer has no layout, and qobject_cast turns that null
		// into null again, so the loop passes over it. Only forms directly in the column are
		// searched.
		auto *form = qobject_cast<QFormLayout *>(column->itemAt(i)->layout());
		if (!form || form->indexOf(field) < 0)
			continue;
		auto *label = qobject_cast<QLabel *>(form->labelForField(field));
		// A row without a label widget gives an empty text that is not null, which keeps null for
		// a field found in no form.
		return label ? label->text() : QStringLiteral("");
	}
	return QString();
}

QStringList combo_entries(QComboBox *combo)
{
	// Joins the shown text and the stored id with '=', in list order. An entry whose id is empty
	// therefore ends in '=', like "Automatycznie (zalecane)=".
	QStringList entries;
	for (int i = 0; i < combo->count(); ++i)
		entries << combo->itemText(i) + QLatin1Char('=') + combo->itemData(i).toString();
	return entries;
}

// The items of a list in alphabetical order (OBS enumerates in an order of its own).
QStringList combo_texts(QComboBox *combo)
{
	QStringList texts;
	for (int i = 0; i < combo->count(); ++i)
		texts << combo->itemText(i);
	// Sorting compares character codes, capitals before small letters, so the expected lists in
	// the tests must be written in that same order.
	texts.sort();
	return texts;
}

// GoogleTest makes a new fixture object for each test, so each one starts with an empty settings
// folder. As a member, the folder also outlives the docks that a test body creates.
class DockLayout : public testing::Test {
protected:
	void SetUp() override { dock_application(); }

	PrivateSettings settings;
};

TEST_F(DockLayout, HeadlessModuleLoadBuildsNoDock)
{
	// The module was loaded before any QApplication existed.
	EXPECT_EQ(count_log_lines("[Korvan Duetcast] no Qt application: dock not built"), 1u);
	// The version macro is joined to the message when compiling, so the test and the module must
	// be built with the same version header.
	EXPECT_EQ(count_log_lines("[Korvan Duetcast] loaded version " DUETCAST_VERSION), 1u);
}

// Checks each widget by itself first, then the arrangement of the whole column. With no settings
// stored, the table holds the defaults: while the master switch is off, only the labels and the
// switch itself are enabled.
TEST_F(DockLayout, WidgetsInOrderWithTextsAndStates)
{
	Dock dock;
	for (const WidgetRow &row : kWidgetTable) {
		SCOPED_TRACE(row.name);
		// A missing widget makes find throw, which ends the test here; the rows after it are then
		// not checked.
		auto *widget = dock.find<QWidget>(row.name);
		// Compares the exact class name, where a cast would also accept a subclass.
		EXPECT_STREQ(widget->metaObject()->className(), row.qt_class);
		// Found over the accessibility bus by its description, while its accessible name is
		// what a person sees: a label's or button's text, a form field's row label.
		EXPECT_EQ(widget->accessibleDescription(), QString::fromLatin1(row.name));
		if (qobject_cast<QLabel *>(widget) || qobject_cast<QAbstractButton *>(widget)) {
			// send_audio_check sits in a form but is a button, so it is caught here and has to
			// report its own text, not its empty row label.
			EXPECT_EQ(dock.accessible_name(row.name), row.text);
		} else if (qobject_cast<QLineEdit *>(widget) && !row.row_label.isEmpty()) {
			EXPECT_EQ(dock.accessible_name(row.name), row.row_label);
		}
		EXPECT_EQ(shown_text(widget), row.text);
		EXPECT_EQ(placeholder_of(widget), row.placeholder);
		EXPECT_EQ(widget->isEnabled(), row.enabled);
		// isNull rather than isEmpty, so that the empty label of send_audio_check is still
		// compared.
		if (!row.row_label.isNull()) {
			EXPECT_EQ(form_row_label(dock.widget()->layout(), widget), row.row_label);
		}
	}

	// Finding widgets by name says nothing about their order, so the layout is walked as well. An
	// added, missing or moved entry makes the two lists differ.
	const QStringList column = describe(dock.widget()->layout());
	const QStringList expected = {
		"title_label",
		"master_switch",
		"status_label",
		"media_label",
		"link_label",
		"form[server_edit login_edit password_edit]",
		"row[login_button register_button]",
		"spacing 8",
		"room_name_edit",
		"create_room_button",
		"row[invite_code_edit join_button]",
		"room_code_label",
		"spacing 8",
		"form[video_source_combo audio_source_combo send_audio_check encoder_combo quality_combo]",
		"refresh_button",
		"devices_label",
		"info_label",
		"stretch",
	};
	EXPECT_EQ(column, expected);
}

TEST_F(DockLayout, FieldPropertiesListsAndOwnedObjects)
{
	Dock dock;
	EXPECT_EQ(dock.find<QLineEdit>("password_edit")->echoMode(), QLineEdit::Password);
	// As long as the room codes, which the field's placeholder announces with "KOD 6 ZNAKÓW".
	EXPECT_EQ(dock.find<QLineEdit>("invite_code_edit")->maxLength(), 6);
	for (const char *name : {"status_label", "media_label", "link_label", "info_label"})
		EXPECT_TRUE(dock.find<QLabel>(name)->wordWrap()) << name;
	EXPECT_TRUE(dock.find<QLabel>("room_code_label")->textInteractionFlags() & Qt::TextSelectableByMouse);
	for (const char *name : {"video_source_combo", "audio_source_combo"})
		EXPECT_EQ(dock.find<QComboBox>(name)->minimumContentsLength(), 24) << name;
	// Checked and enabled are separate states: sending sound is on by default, although the box
	// stays disabled until the master switch is on.
	EXPECT_TRUE(dock.find<QCheckBox>("send_audio_check")->isChecked());
	EXPECT_FALSE(dock.find<QCheckBox>("master_switch")->isChecked());

	// The part after '=' is the id that is saved as encoderId when the entry is chosen. Order
	// counts here, unlike in the source lists, which combo_texts sorts.
	const QStringList encoders = {"Automatycznie (zalecane)=",      "x264 (CPU)=obs_x264",
				      "OpenH264 (CPU)=ffmpeg_openh264", "NVIDIA NVENC=obs_nvenc_h264_tex",
				      "Intel Quick Sync=obs_qsv11_v2",  "AMD AMF=h264_texture_amf"};
	EXPECT_EQ(combo_entries(dock.find<QComboBox>("encoder_combo")), encoders);
	const QStringList qualities = {"Bezstratna jakość (20 Mb/s)=lossless", "Wysoka jakość=high", "Średnia=medium",
				       "Niska=low"};
	EXPECT_EQ(combo_entries(dock.find<QComboBox>("quality_combo")), qualities);

	// Everything hangs off the panel, so the frontend's ownership of it covers all of it.
	auto *store = dock.find<QSettings>("dock_settings");
	// These four values decide where the entries are kept.
	// ChangedChoicesAreSavedAndRestoredNextStart opens a QSettings of its own with the same four
	// and has to reach the same store.
	EXPECT_EQ(store->organizationName(), "Korvan");
	EXPECT_EQ(store->applicationName(), "Duetcast");
	EXPECT_EQ(store->scope(), QSettings::UserScope);
	EXPECT_EQ(store->format(), QSettings::NativeFormat);
	EXPECT_EQ(store->parent(), dock.widget());
	auto *timer = dock.find<QTimer>("media_timer");
	EXPECT_EQ(timer->interval(), 1000);
	// Already running in a new dock, before the master switch has been turned on.
	EXPECT_TRUE(timer->isActive());
	EXPECT_EQ(timer->parent(), dock.widget());
	// Looked up as plain QObjects by object name, so the test needs no header of the session or
	// the sender.
	EXPECT_EQ(dock.find<QObject>("duetcast_session")->parent(), dock.widget());
	EXPECT_EQ(dock.find<QObject>("media_sender")->parent(), dock.widget());
}

// Saved choices: what a start with these settings shows and what it writes back at once.
struct SavedCase {
	// Becomes the test's name, with characters other than letters and digits replaced.
	const char *what;
	// Written before the dock is built; a key that is not listed stays unset, which is how "first
	// start" is made.
	std::vector<std::pair<QString, QVariant>> stored;
	QString encoder_shown;
	QString quality_shown;
	// Expected both of the check box and of the stored sendAudio, so it has no separate saved
	// field.
	bool send_audio_shown;
	QString encoder_saved;
	QString quality_saved;
};

// DockLayout already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in that base a second time.
class DockSavedChoices : public DockLayout, public testing::WithParamInterface<SavedCase> {};

TEST_P(DockSavedChoices, RestoredAtBuildAndWrittenBack)
{
	const SavedCase &saved = GetParam();
	// Has to come before the Dock is made, because the saved choices are restored while it is
	// built.
	for (const auto &[key, value] : saved.stored)
		settings.set(key, value);

	Dock dock;
	EXPECT_EQ(dock.find<QComboBox>("encoder_combo")->currentText(), saved.encoder_shown);
	EXPECT_EQ(dock.find<QComboBox>("quality_combo")->currentText(), saved.quality_shown);
	EXPECT_EQ(dock.find<QCheckBox>("send_audio_check")->isChecked(), saved.send_audio_shown);
	// No source exists in OBS here: both lists show their placeholders and nothing is chosen.
	EXPECT_EQ(dock.find<QComboBox>("video_source_combo")->currentIndex(), -1);
	EXPECT_EQ(dock.find<QComboBox>("audio_source_combo")->currentIndex(), -1);

	// Nothing was clicked, so a changed value is the dock's own writing. In "unknown ids" the
	// stored "ultra" has to have become "high", the id of the entry shown instead.
	EXPECT_EQ(settings.value("encoderId").toString(), saved.encoder_saved);
	EXPECT_EQ(settings.value("qualityProfile").toString(), saved.quality_saved);
	// A missing key would read as false, so the cases that expect true with nothing stored, like
	// "first start", also prove that the key was written.
	EXPECT_EQ(settings.value("sendAudio").toBool(), saved.send_audio_shown);
	// Having nothing to choose must leave the keys absent; an empty name written here would
	// overwrite a remembered source.
	EXPECT_FALSE(settings.contains("videoSource"));
	EXPECT_FALSE(settings.contains("audioSource"));
}

// Each case runs as a test of its own with a new settings folder, so nothing saved by one reaches
// the next.
INSTANTIATE_TEST_SUITE_P(
	Cases, DockSavedChoices,
	testing::Values(SavedCase{"first start", {}, "Automatycznie (zalecane)", "Wysoka jakość", true, "", "high"},
			SavedCase{"all three saved",
				  {{"encoderId", "obs_qsv11_v2"}, {"qualityProfile", "low"}, {"sendAudio", false}},
				  "Intel Quick Sync",
				  "Niska",
				  false,
				  "obs_qsv11_v2",
				  "low"},
			SavedCase{
				"other entries",
				{{"encoderId", "ffmpeg_openh264"}, {"qualityProfile", "lossless"}, {"sendAudio", true}},
				"OpenH264 (CPU)",
				"Bezstratna jakość (20 Mb/s)",
				true,
				"ffmpeg_openh264",
				"lossless"},
			// Ids are compared whole and case-sensitively; an unknown one keeps the default entry.
			SavedCase{"unknown ids",
				  {{"encoderId", "OBS_X264"}, {"qualityProfile", "ultra"}},
				  "Automatycznie (zalecane)",
				  "Wysoka jakość",
				  true,
				  "",
				  "high"}),
	[](const testing::TestParamInfo<SavedCase> &info) {
		// Test names may hold only letters, digits and underscores: "all three saved" becomes
		// "all_three_saved". Two texts that differ only in other characters would end up with the
		// same name.
		std::string name = info.param.what;
		for (char &c : name)
			if (!isalnum(static_cast<unsigned char>(c)))
				c = '_';
		return name;
	});

class DockSources : public DockLayout {
protected:
	// Has to run before the first create_input of these types. They stay registered for the whole
	// process, but a type without a source adds nothing to the dock's lists.
	static void SetUpTestSuite() { register_test_sources(); }

	// Removes a source from OBS and waits until it is gone from the enumeration.
	static void remove_source(OBSSourceAutoRelease &source)
	{
		// The order matters: mark the source as removed, drop the test's reference, then wait for
		// the queue on which libobs destroys sources. Waiting before the release could return with
		// the source still alive. The caller's handle is null afterwards and can take a new
		// source, as film does below.
		obs_source_remove(source);
		source = nullptr;
		obs_wait_for_destroy_queue();
	}
};

// Makes every choice in a first dock, destroys it, and builds a second one that can know the
// choices only from the store.
TEST_F(DockSources, ChangedChoicesAreSavedAndRestoredNextStart)
{
	OBSSourceAutoRelease camera = create_input("duetcast_test_picture", "Kamera");
	OBSSourceAutoRelease microphone = create_input("duetcast_test_tone", "Mikrofon");
	{
		Dock dock;
		// The fields are disabled in a new dock, so the switch comes before the choices.
		dock.click("master_switch");
		dock.choose("video_source_combo", "Kamera");
		// Read while the dock is still alive: a choice has to be saved when it is made, not when
		// the dock closes.
		EXPECT_EQ(settings.value("videoSource").toString(), "Kamera");
		dock.choose("audio_source_combo", "Mikrofon");
		EXPECT_EQ(settings.value("audioSource").toString(), "Mikrofon");
		dock.choose("encoder_combo", "x264 (CPU)");
		EXPECT_EQ(settings.value("encoderId").toString(), "obs_x264");
		dock.choose("quality_combo", "Średnia");
		EXPECT_EQ(settings.value("qualityProfile").toString(), "medium");
		dock.click("send_audio_check");
		// Compares the QVariant itself, since toBool would also give false for a key that was
		// never written.
		EXPECT_EQ(settings.value("sendAudio"), QVariant(false));
		EXPECT_FALSE(dock.enabled("audio_source_combo"));
		// The master switch, the address, the login and the room name are never stored.
		dock.set_text("login_edit", "ola");
		// The five are videoSource, audioSource, encoderId, qualityProfile and sendAudio. A sixth
		// key would mean that something else, such as the login just typed, had been saved too.
		EXPECT_EQ(
			QSettings(QSettings::NativeFormat, QSettings::UserScope, "Korvan", "Duetcast").allKeys().size(),
			5);
	}
	Dock next;
	EXPECT_FALSE(next.find<QCheckBox>("master_switch")->isChecked());
	EXPECT_EQ(next.find<QComboBox>("video_source_combo")->currentText(), "Kamera");
	EXPECT_EQ(next.find<QComboBox>("audio_source_combo")->currentText(), "Mikrofon");
	EXPECT_EQ(next.find<QComboBox>("encoder_combo")->currentText(), "x264 (CPU)");
	EXPECT_EQ(next.find<QComboBox>("quality_combo")->currentText(), "Średnia");
	EXPECT_FALSE(next.find<QCheckBox>("send_audio_check")->isChecked());
	EXPECT_EQ(next.find<QLineEdit>("login_edit")->text(), "");
	// Restored while disabled; switching on enables the sound list only if sound is sent.
	next.click("master_switch");
	EXPECT_FALSE(next.enabled("audio_source_combo"));
	next.click("send_audio_check");
	EXPECT_TRUE(next.enabled("audio_source_combo"));
	// A source stays listed in OBS after its handle is gone, so a test has to remove its own;
	// otherwise they would turn up in the lists of the tests that follow.
	remove_source(camera);
	remove_source(microphone);
}

// Changes the sources in OBS step by step under one living dock and compares its lists after each
// refresh.
TEST_F(DockSources, ListsFollowObsAfterRefreshAndKeepTheChosenOnes)
{
	OBSSourceAutoRelease microphone = create_input("duetcast_test_tone", "Mikrofon");
	Dock dock;
	auto *video = dock.find<QComboBox>("video_source_combo");
	auto *audio = dock.find<QComboBox>("audio_source_combo");
	EXPECT_EQ(combo_texts(video), QStringList{});
	EXPECT_EQ(combo_texts(audio), QStringList{"Mikrofon"});
	// One sound source but no picture source: the hint stays as long as a required kind is
	// missing.
	EXPECT_EQ(dock.label("devices_label"), "Znaleziono: obraz 0 · audio 1 · wybierz wymagane źródła, aby wysyłać");

	OBSSourceAutoRelease camera = create_input("duetcast_test_picture", "Kamera");
	OBSSourceAutoRelease film = create_input("duetcast_test_av", "Film");
	OBSSourceAutoRelease spare = create_input("duetcast_test_tone", "Zapasowy");
	OBSSourceAutoRelease remote = create_remote_source("Drugi PC");
	OBSSceneAutoRelease scene = obs_scene_create("Scena");
	dock.click("master_switch"); // switching on refreshes
	// Scenes are never listed; our own remote source only as sound.
	EXPECT_EQ(combo_texts(video), (QStringList{"Film", "Kamera"}));
	// "Film" has both picture and sound, so it appears in both lists.
	EXPECT_EQ(combo_texts(audio), (QStringList{"Drugi PC", "Film", "Mikrofon", "Zapasowy"}));
	// The counts are the lengths of the two lists above. The hint is gone although nothing is
	// chosen yet: it depends on what was found, not on what was picked.
	EXPECT_EQ(dock.label("devices_label"), "Znaleziono: obraz 2 · audio 4");
	// A list that fills up must not choose an entry by itself.
	EXPECT_EQ(video->currentIndex(), -1);
	EXPECT_EQ(audio->currentIndex(), -1);

	dock.choose("video_source_combo", "Film");
	dock.choose("audio_source_combo", "Mikrofon");
	// A rename, a removal and an addition around the chosen sources can shift their positions, so
	// the refresh has to keep the choice by name and not by index.
	obs_source_set_name(camera, "Kamera 2");
	remove_source(spare);
	OBSSourceAutoRelease added = create_input("duetcast_test_picture", "Nowa kamera");
	dock.click("refresh_button");
	EXPECT_EQ(video->currentText(), "Film");
	EXPECT_EQ(audio->currentText(), "Mikrofon");
	EXPECT_EQ(combo_texts(video), (QStringList{"Film", "Kamera 2", "Nowa kamera"}));
	EXPECT_EQ(combo_texts(audio), (QStringList{"Drugi PC", "Film", "Mikrofon"}));

	// A chosen source that disappears leaves the placeholder but stays remembered, and is chosen
	// again as soon as it is back.
	remove_source(film);
	dock.click("refresh_button");
	EXPECT_EQ(video->currentIndex(), -1);
	EXPECT_EQ(video->currentText(), "");
	EXPECT_EQ(settings.value("videoSource").toString(), "Film");
	// A new source object with the old name: the remembered choice is matched by name alone.
	film = create_input("duetcast_test_av", "Film");
	dock.click("refresh_button");
	EXPECT_EQ(video->currentText(), "Film");

	// Without sound the hint needs only a picture source.
	remove_source(microphone);
	remove_source(film);
	remove_source(remote);
	dock.click("send_audio_check");
	dock.click("refresh_button");
	// The two pictures are "Kamera 2" and "Nowa kamera"; all four sound sources have been removed
	// by now. With sending sound switched off, a count of 0 brings no hint.
	EXPECT_EQ(dock.label("devices_label"), "Znaleziono: obraz 2 · audio 0");
	remove_source(camera);
	remove_source(added);
	scene = nullptr;
}

} // namespace
