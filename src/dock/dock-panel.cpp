/*
 * Builds the Duetcast dock and ties its widgets to a session, which handles login, rooms and the
 * peer transport, and to a media sender, which feeds that transport. create() assembles everything
 * in a fixed order, after which the panel lives on only through the lambdas connected to its
 * widgets. User choices flow from the combo boxes through apply_choices() to the sender and the
 * saved settings, while session signals come back as status texts and enabled or disabled fields.
 * Sending needs both a connected transport and chosen sources, so it can begin from either side:
 * on_status_changed() when the connection comes up, apply_choices() when the sources are completed
 * later. A one-second timer refreshes the traffic and decoder figures while the master switch is
 * on.
 */
#include "dock/dock-panel.hpp"
#include "dock/link-line.hpp"

#include "remote/remote-receiver.hpp"
#include "sender/encoder-selection.hpp"
#include "sender/obs-media-sender.hpp"
#include "session/default-server-url.hpp"
#include "session/duetcast-session.hpp"
#include "session/thread-handoff.hpp"
#include "transport/peer-transport.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QWidget>

#include <cstring>
#include <type_traits>
#include <utility>

namespace {

// Names of the values in the user's settings. A choice saved under an old name is not found after
// a rename, and the widget falls back to its default.
const char *const kVideoSourceKey = "videoSource";
const char *const kAudioSourceKey = "audioSource";
const char *const kEncoderKey = "encoderId";
const char *const kQualityKey = "qualityProfile";
const char *const kSendAudioKey = "sendAudio";

// Shown at start and put back by on_master_switch() when the switch goes off, so a code from the
// previous room does not linger.
const QString kRoomCodeHint = QStringLiteral("Kod pokoju pojawi się tutaj");
const QString kMediaOff = QStringLiteral("Media: wyłączone");

// The GUI tests find the widgets by these names: through Qt by object name, over the
// accessibility bus by description. The accessible name stays Qt's own (a label's or button's
// text, a field's form label), so the bus reads out what the dock shows.
template <typename Object> Object *named(Object *object, const char *name)
{
	object->setObjectName(QString::fromLatin1(name));
	// Decided at compile time: timers, settings and other plain QObjects have no accessible
	// description, so the call must not even be instantiated for them.
	if constexpr (std::is_base_of_v<QWidget, Object>)
		object->setAccessibleDescription(QString::fromLatin1(name));
	// Handing the same pointer back lets a widget be created, named and stored in one expression.
	return object;
}

QLabel *wrapped_label(const QString &text, const char *name)
{
	auto *label = named(new QLabel(text), name);
	label->setWordWrap(true);
	return label;
}

QComboBox *source_combo(const QString &placeholder, const char *name)
{
	auto *combo = named(new QComboBox(), name);
	// Qt shows the placeholder only while no entry is current (index -1), which is the state
	// refresh_devices() leaves when the wanted source is absent.
	combo->setPlaceholderText(placeholder);
	combo->setMinimumContentsLength(24);
	return combo;
}

// Makes current the entry whose data id is exactly `id`; keeps the current entry when none is.
void select_data_id(QComboBox *combo, const QString &id)
{
	for (int i = 0; i < combo->count(); ++i) {
		// The ids are compared, not the visible labels, so a label can be reworded without losing
		// a saved choice.
		if (combo->itemData(i).toString() == id) {
			combo->setCurrentIndex(i);
			return;
		}
	}
}

// With no current entry the data is an invalid QVariant, which converts to an empty string rather
// than failing.
QString current_data_id(const QComboBox *combo)
{
	return combo->currentData().toString();
}

QString track_state(bool open)
{
	return open ? QStringLiteral("OK") : QStringLiteral("czeka");
}

} // namespace

// Returns the dock's widget without a parent, so the caller has to give it an owner. The session,
// sender, settings and timer are its children and go with it.
QWidget *DockPanel::create()
{
	// The panel has no owner besides the lambdas that capture `self`. They are connected with the
	// dock widget or the sender as context, so Qt drops them, and with them the last reference,
	// once those objects are destroyed. A lambda holding `self` must therefore not be stored
	// anywhere that outlives the dock.
	auto self = std::shared_ptr<DockPanel>(new DockPanel());
	DockPanel &panel = *self;

	panel.dock_widget = named(new QWidget(), "dock_widget");
	auto *column = new QVBoxLayout(panel.dock_widget);

	panel.session = named(new korvan::DuetcastSession(panel.dock_widget), "duetcast_session");
	panel.sender = named(new korvan::ObsMediaSender(panel.dock_widget), "media_sender");

	// Received media reaches the newest remote source whether or not the dock is ever touched.
	korvan::PeerTransport *transport = panel.session->transport();
	// A picture the decoder cannot show correctly asks the peer for a key frame; the transport
	// spaces the requests. The handler belongs to the transport, which it points back to.
	transport->set_video_frame_handler([transport](korvan::EncodedFrame frame) {
		if (decode_remote_video_frame(std::move(frame)))
			transport->request_key_frame();
	});
	transport->set_audio_frame_handler(FrameHandler(on_remote_audio_frame));
	// The peer's request for a key frame and the path's estimated rate are answered by the
	// sender, on its own thread.
	auto to_sender = std::make_shared<korvan::ThreadHandoff>(panel.sender);
	// The transport's handlers capture this plain pointer instead of `self`, so they do not keep
	// the panel alive.
	korvan::ObsMediaSender *sender = panel.sender;
	transport->set_key_frame_request_handler(
		[to_sender, sender] { to_sender->post([sender] { sender->force_key_frame(); }); });
	transport->set_target_bitrate_handler([to_sender, sender](uint32_t bitrate) {
		to_sender->post([sender, bitrate] { sender->apply_target_bitrate(bitrate); });
	});
	// The posted lambdas use the raw sender pointer, so the handoff is closed as soon as the
	// sender is destroyed.
	QObject::connect(panel.sender, &QObject::destroyed, [to_sender] { to_sender->close(); });

	panel.create_widgets();
	// Must exist before restore_choices() and refresh_devices(), which both read from it.
	panel.dock_settings =
		named(new QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Korvan"),
				    QStringLiteral("Duetcast"), panel.dock_widget),
		      "dock_settings");
	// Nothing is connected yet, so restoring and the first refresh trigger no reaction.
	panel.restore_choices();
	// Has to follow restore_choices(): it ends in apply_choices(), which writes the encoder,
	// quality and sound choices back to the settings. Run first, it would overwrite the saved
	// values with the defaults from create_widgets().
	panel.refresh_devices();
	panel.wire_choices(self);

	// The master switch starts unchecked, and its handler runs only on a change, so the matching
	// disabled state is set by hand here.
	panel.set_login_fields_enabled(false);
	panel.set_media_choices_enabled(false);
	panel.set_room_fields_enabled(false);

	panel.fill_column(column);
	QObject::connect(panel.master_switch, &QCheckBox::toggled, panel.dock_widget,
			 [self](bool on) { self->on_master_switch(on); });

	panel.media_timer = named(new QTimer(panel.dock_widget), "media_timer");
	// One tick a second. The timer keeps running while the switch is off; update_media_status()
	// then returns at once.
	panel.media_timer->setInterval(1000);
	QObject::connect(panel.media_timer, &QTimer::timeout, panel.dock_widget,
			 [self] { self->update_media_status(); });
	panel.media_timer->start();

	panel.wire_session(self);
	return panel.dock_widget;
}

// Creates the widgets with their default values but without parents; fill_column() later places
// them in the dock's layout, which takes care of ownership. A widget added here must be placed
// there too, or nobody deletes it.
void DockPanel::create_widgets()
{
	title_label = named(new QLabel(QStringLiteral("KORVAN DUETCAST · PC A ↔ PC B")), "title_label");
	master_switch = named(new QCheckBox(QStringLiteral("Duetcast włączony")), "master_switch");
	status_label = wrapped_label(QStringLiteral("Duetcast wyłączony — nie działa w tle"), "status_label");
	media_label = wrapped_label(kMediaOff, "media_label");
	link_label = wrapped_label(QString(), "link_label");

	server_edit = named(new QLineEdit(korvan::default_server_url()), "server_edit");
	login_edit = named(new QLineEdit(), "login_edit");
	password_edit = named(new QLineEdit(), "password_edit");
	password_edit->setEchoMode(QLineEdit::Password);
	login_button = named(new QPushButton(QStringLiteral("Zaloguj")), "login_button");
	register_button = named(new QPushButton(QStringLiteral("Utwórz konto")), "register_button");

	room_name_edit = named(new QLineEdit(QStringLiteral("PC A - PC B")), "room_name_edit");
	create_room_button = named(new QPushButton(QStringLiteral("Utwórz pokój")), "create_room_button");
	invite_code_edit = named(new QLineEdit(), "invite_code_edit");
	invite_code_edit->setPlaceholderText(QStringLiteral("KOD 6 ZNAKÓW"));
	// Longer input is cut by Qt while typing or pasting, so join_room() gets at most six
	// characters. Shorter codes are passed on as they are.
	invite_code_edit->setMaxLength(6);
	join_button = named(new QPushButton(QStringLiteral("Dołącz")), "join_button");
	room_code_label = named(new QLabel(kRoomCodeHint), "room_code_label");
	room_code_label->setTextInteractionFlags(Qt::TextSelectableByMouse);

	video_source_combo = source_combo(QStringLiteral("Brak źródła obrazu — dodaj je w OBS"), "video_source_combo");
	audio_source_combo = source_combo(QStringLiteral("Brak źródła audio — dodaj je w OBS"), "audio_source_combo");
	send_audio_check = named(new QCheckBox(QStringLiteral("Wysyłaj dźwięk")), "send_audio_check");
	send_audio_check->setChecked(true);

	encoder_combo = named(new QComboBox(), "encoder_combo");
	// The automatic choice is the first entry and stays current unless restore_choices() finds the
	// saved id among the sender's encoders.
	encoder_combo->addItem(QStringLiteral("Automatycznie (zalecane)"), QString(""));
	// The sender's own tables: what is offered here is what the sender knows.
	for (const korvan::EncoderChoice &choice : korvan::h264_encoder_choices)
		encoder_combo->addItem(QString::fromUtf8(choice.label), QString::fromUtf8(choice.id));
	encoder_combo->setCurrentIndex(0);

	quality_combo = named(new QComboBox(), "quality_combo");
	for (const korvan::QualityProfile &profile : korvan::quality_profiles)
		quality_combo->addItem(QString::fromUtf8(profile.choice_label), QString::fromUtf8(profile.key));
	// Default for a first start. Were the key missing from the table, the first profile would stay
	// current.
	select_data_id(quality_combo, QStringLiteral("high"));

	refresh_button = named(new QPushButton(QStringLiteral("Odśwież urządzenia")), "refresh_button");
	devices_label = named(new QLabel(), "devices_label");
	info_label = wrapped_label(
		QStringLiteral("Duetcast klonuje wybrane źródło w tle. Aktywna scena i normalny stream pozostają "
			       "bez zmian. Profile: Bezstratna jakość 20 Mb/s, Wysoka 12 Mb/s, Średnia 6 Mb/s, "
			       "Niska 2,5 Mb/s."),
		"info_label");
}

// Reads back everything except the two source names, which refresh_devices() looks up itself once
// the lists are filled. A saved encoder or quality id that is no longer offered leaves the default
// from create_widgets() in place.
void DockPanel::restore_choices()
{
	send_audio_check->setChecked(dock_settings->value(kSendAudioKey, true).toBool());
	select_data_id(encoder_combo, dock_settings->value(kEncoderKey, QString()).toString());
	select_data_id(quality_combo, dock_settings->value(kQualityKey, QStringLiteral("high")).toString());
}

void DockPanel::wire_choices(const std::shared_ptr<DockPanel> &self)
{
	QObject::connect(refresh_button, &QPushButton::clicked, dock_widget, [self] { self->refresh_devices(); });
	// The sender is the context: once it is gone, choices have nobody to go to.
	QObject::connect(video_source_combo, &QComboBox::currentTextChanged, sender, [self] { self->apply_choices(); });
	QObject::connect(audio_source_combo, &QComboBox::currentTextChanged, sender, [self] { self->apply_choices(); });
	QObject::connect(encoder_combo, QOverload<int>::of(&QComboBox::currentIndexChanged), sender,
			 [self] { self->apply_choices(); });
	QObject::connect(quality_combo, QOverload<int>::of(&QComboBox::currentIndexChanged), sender,
			 [self] { self->apply_choices(); });
	// Goes through its own handler because this box also decides whether the sound source list can
	// be used.
	QObject::connect(send_audio_check, &QCheckBox::toggled, sender,
			 [self](bool checked) { self->on_send_audio_toggled(checked); });
}

void DockPanel::fill_column(QVBoxLayout *column)
{
	column->addWidget(title_label);
	column->addWidget(master_switch);
	column->addWidget(status_label);
	column->addWidget(media_label);
	column->addWidget(link_label);

	auto *account_form = new QFormLayout();
	account_form->addRow(QStringLiteral("Serwer"), server_edit);
	account_form->addRow(QStringLiteral("Login"), login_edit);
	account_form->addRow(QStringLiteral("Hasło"), password_edit);
	column->addLayout(account_form);

	// The buttons get their parent only when this row is added to the column: Qt then moves the
	// widgets of a nested layout into the widget that the outer layout manages.
	auto *account_buttons = new QHBoxLayout();
	account_buttons->addWidget(login_button);
	account_buttons->addWidget(register_button);
	column->addLayout(account_buttons);

	column->addSpacing(8);
	column->addWidget(room_name_edit);
	column->addWidget(create_room_button);
	auto *code_row = new QHBoxLayout();
	code_row->addWidget(invite_code_edit);
	code_row->addWidget(join_button);
	column->addLayout(code_row);
	column->addWidget(room_code_label);

	column->addSpacing(8);
	auto *media_form = new QFormLayout();
	media_form->addRow(QStringLiteral("Wysyłany obraz"), video_source_combo);
	media_form->addRow(QStringLiteral("Wysyłany dźwięk"), audio_source_combo);
	media_form->addRow(QString(), send_audio_check);
	media_form->addRow(QStringLiteral("Koder H.264"), encoder_combo);
	media_form->addRow(QStringLiteral("Jakość kamery"), quality_combo);
	column->addLayout(media_form);

	column->addWidget(refresh_button);
	column->addWidget(devices_label);
	column->addWidget(info_label);
	column->addStretch();
}

void DockPanel::wire_session(const std::shared_ptr<DockPanel> &self)
{
	// Logging in and creating an account share one path and differ only in the flag.
	QObject::connect(login_button, &QPushButton::clicked, dock_widget, [self] { self->submit_credentials(false); });
	QObject::connect(register_button, &QPushButton::clicked, dock_widget,
			 [self] { self->submit_credentials(true); });
	QObject::connect(create_room_button, &QPushButton::clicked, dock_widget,
			 [self] { self->session->create_room(self->room_name_edit->text()); });
	QObject::connect(join_button, &QPushButton::clicked, dock_widget,
			 [self] { self->session->join_room(self->invite_code_edit->text()); });

	QObject::connect(session, &korvan::DuetcastSession::authenticated, dock_widget,
			 [self](const QString &username) { self->on_authenticated(username); });
	QObject::connect(session, &korvan::DuetcastSession::roomReady, dock_widget,
			 [self](const QString &invite_code) { self->on_room_ready(invite_code); });
	// Shown verbatim first; on_status_changed may then replace it.
	QObject::connect(session, &korvan::DuetcastSession::statusChanged, status_label, &QLabel::setText);
	QObject::connect(session, &korvan::DuetcastSession::statusChanged, dock_widget,
			 [self](const QString &status) { self->on_status_changed(status); });
	// Errors and peer changes share the status label with the session's own texts, so whichever
	// arrives last is what the user sees.
	QObject::connect(sender, &korvan::ObsMediaSender::errorOccurred, dock_widget, [self](const QString &message) {
		self->status_label->setText(QStringLiteral("Błąd kodera: ") + message);
	});
	QObject::connect(session, &korvan::DuetcastSession::peerChanged, dock_widget,
			 [self](const QString &username, bool online) {
				 // For a peer called "pc-b" this gives "pc-b · online · łączenie WebRTC…" or "pc-b
				 // · offline".
				 self->status_label->setText(username +
							     (online ? QStringLiteral(" · online · łączenie WebRTC…")
								     : QStringLiteral(" · offline")));
			 });
	QObject::connect(session, &korvan::DuetcastSession::errorOccurred, dock_widget, [self](const QString &message) {
		self->status_label->setText(QStringLiteral("Błąd: ") + message);
	});
}

// Pushes the current choices to the sender, saves them, and starts sending if that has become
// possible. It runs on every change of a choice and at the end of each refresh, so it must stay
// harmless when repeated. It never stops a running sender; that is left to on_status_changed() and
// on_master_switch().
void DockPanel::apply_choices()
{
	const QString video = video_source_combo->currentText();
	const QString audio = audio_source_combo->currentText();
	const bool send_audio = send_audio_check->isChecked();

	// The sender gets all the choices before the possible start() below, so it begins with what
	// the dock shows.
	sender->set_send_audio(send_audio);
	sender->set_sources(video, audio);
	sender->set_encoder(current_data_id(encoder_combo));
	sender->set_quality(current_data_id(quality_combo));

	// A source that is missing right now stays remembered until it comes back.
	if (!video.isEmpty())
		dock_settings->setValue(kVideoSourceKey, video);
	if (!audio.isEmpty())
		dock_settings->setValue(kAudioSourceKey, audio);
	dock_settings->setValue(kEncoderKey, current_data_id(encoder_combo));
	dock_settings->setValue(kQualityKey, current_data_id(quality_combo));
	dock_settings->setValue(kSendAudioKey, send_audio);

	korvan::PeerTransport *transport = session->transport();
	// Sound is required only when it is to be sent: with a picture chosen and no sound source,
	// sending starts if the box is unchecked and waits if it is checked. The is_active() test
	// keeps a later change of choice from starting the sender a second time.
	if (!video.isEmpty() && (!send_audio || !audio.isEmpty()) && transport->is_connected() && !sender->is_active())
		sender->start(transport);
}

// Rebuilds both source lists from OBS while keeping the selection by name. The wanted name is the
// one on show, or the saved one when nothing is selected, so a source that vanished and came back
// is picked up again at the next refresh.
void DockPanel::refresh_devices()
{
	QString wanted_video = video_source_combo->currentText();
	if (wanted_video.isEmpty())
		wanted_video = dock_settings->value(kVideoSourceKey, QString()).toString();
	QString wanted_audio = audio_source_combo->currentText();
	if (wanted_audio.isEmpty())
		wanted_audio = dock_settings->value(kAudioSourceKey, QString()).toString();

	// Clearing, filling and selecting would each emit currentTextChanged, and apply_choices()
	// would hand the sender empty or half-restored selections. The earlier blocking state is
	// remembered and put back at the end.
	const bool video_was_blocked = video_source_combo->blockSignals(true);
	const bool audio_was_blocked = audio_source_combo->blockSignals(true);

	video_source_combo->clear();
	audio_source_combo->clear();
	// The picture list is first and the sound list second; add_source_to_lists() relies on that
	// order. The pair can live on the stack because OBS calls back before obs_enum_sources()
	// returns.
	std::pair<QComboBox *, QComboBox *> lists(video_source_combo, audio_source_combo);
	obs_enum_sources(add_source_to_lists, &lists);

	// -1 when the wanted name is absent: the list shows its placeholder rather than a guess.
	video_source_combo->setCurrentIndex(
		video_source_combo->findText(wanted_video, Qt::MatchExactly | Qt::MatchCaseSensitive));
	// The match is on the whole name and its case: a saved "Mic" selects neither "mic" nor "Mic
	// 2".
	audio_source_combo->setCurrentIndex(
		audio_source_combo->findText(wanted_audio, Qt::MatchExactly | Qt::MatchCaseSensitive));

	// The hint follows the number of entries. Two picture sources and no sound source give "obraz
	// 2 · audio 0" plus the hint while sound is to be sent, and the same counts without it once
	// the box is unchecked.
	const bool can_send =
		video_source_combo->count() > 0 && (!send_audio_check->isChecked() || audio_source_combo->count() > 0);
	devices_label->setText(QStringLiteral("Znaleziono: obraz ") + QString::number(video_source_combo->count()) +
			       QStringLiteral(" · audio ") + QString::number(audio_source_combo->count()) +
			       (can_send ? QString() : QStringLiteral(" · wybierz wymagane źródła, aby wysyłać")));

	// Called directly since the signals are still blocked, so a refresh applies the choices once,
	// with both lists complete.
	apply_choices();

	video_source_combo->blockSignals(video_was_blocked);
	audio_source_combo->blockSignals(audio_was_blocked);
}

// Called by OBS for each source, with the pair from refresh_devices() as `param`. Returning true
// asks for the next source, so skipped ones return true as well; false would end the listing
// early.
bool DockPanel::add_source_to_lists(void *param, obs_source_t *source)
{
	auto *lists = static_cast<std::pair<QComboBox *, QComboBox *> *>(param);
	if (!lists || !source)
		return true;

	// A source that has both picture and sound carries both flags and lands in both lists.
	// Asynchronous picture sources count too, as their flag includes OBS_SOURCE_VIDEO.
	const uint32_t flags = obs_source_get_output_flags(source);
	const char *name = obs_source_get_name(source);
	const char *type_id = obs_source_get_id(source);
	// Scenes, transitions and filters are never offered.
	if (!name || !*name || obs_source_get_type(source) != OBS_SOURCE_TYPE_INPUT)
		return true;

	// Copied into a QString because the name belongs to the source.
	const QString text = QString::fromUtf8(name);
	// Sending the peer's own picture back to it would only echo it.
	if ((flags & OBS_SOURCE_VIDEO) && (!type_id || strcmp(type_id, "korvan_duetcast_remote") != 0))
		lists->first->addItem(text);
	if (flags & OBS_SOURCE_AUDIO)
		lists->second->addItem(text);
	return true;
}

// Turns the transport's running totals into rates by comparing them with those of the previous
// tick, then writes the link line and the media line.
void DockPanel::update_media_status()
{
	if (!master_switch->isChecked())
		return;

	korvan::PeerTransport *transport = session->transport();
	const korvan::TransportStats stats = transport->snapshot_stats();
	const RemoteDecoderStats decoded = remote_decoder_stats();
	// The media received since the last tick, for the link line.
	const double elapsed = link_clock.isValid() ? link_clock.restart() / 1000.0 : 0.0;
	// A total lower than the last one counts as no traffic; the subtraction is unsigned and would
	// otherwise wrap to a huge number.
	const uint64_t received =
		stats.bytes_received >= last_bytes_received ? stats.bytes_received - last_bytes_received : 0;
	last_bytes_received = stats.bytes_received;
	const uint64_t sent = stats.network_bytes_sent >= last_network_bytes_sent
				      ? stats.network_bytes_sent - last_network_bytes_sent
				      : 0;
	last_network_bytes_sent = stats.network_bytes_sent;
	// On the first tick the clock is not running yet, so the elapsed time is 0 and the rates below
	// are shown as 0 instead of dividing by it.
	if (!link_clock.isValid())
		link_clock.start();
	// Checked only after the clock and totals are updated, so the ticks spent waiting for a peer
	// do not count towards the first rate shown once connected.
	if (!transport->is_connected()) {
		media_label->setText(QStringLiteral("Media: oczekiwanie na połączenie drugiego PC"));
		link_label->clear();
		return;
	}
	LinkRates rates;
	// Bytes to bits per second over the time really elapsed, since a timer tick can come late. If
	// the total grows from 1,000,000 to 1,250,000 bytes in 1000 ms, the rate is 250,000 * 8 / 1.0
	// = 2,000,000 bit/s.
	rates.received_bps = elapsed > 0.0 ? static_cast<double>(received) * 8.0 / elapsed : 0.0;
	rates.sent_bps = elapsed > 0.0 ? static_cast<double>(sent) * 8.0 / elapsed : 0.0;
	rates.held_by_path = sender->rate_held_by_path();
	link_label->setText(link_line(stats, rates));

	const auto number = [](uint64_t value) { return QString::number(static_cast<qulonglong>(value)); };
	// These are totals, not rates. Whole kilobytes are rounded down, so 2047 bytes read as 1 KB.
	// The amount sent comes from bytes_sent, while the sending rate above is worked out from
	// network_bytes_sent.
	media_label->setText(QStringLiteral("Media: połączone · ścieżki V:") + track_state(stats.video_track_open) +
			     QStringLiteral(" A:") + track_state(stats.audio_track_open) + QStringLiteral(" · koder ") +
			     (sender->is_active() ? sender->active_encoder() : QStringLiteral("nieaktywny")) +
			     QStringLiteral(" · jakość ") + sender->quality_label() + QStringLiteral(" · audio ") +
			     (sender->sends_audio() ? QStringLiteral("wysyłane") : QStringLiteral("wyłączone")) +
			     QStringLiteral(" · wysłano ") + number(stats.bytes_sent / 1024) +
			     QStringLiteral(" KB · odebrano ") + number(stats.bytes_received / 1024) +
			     QStringLiteral(" KB · dekoder V:") + number(decoded.video_frames) + QStringLiteral(" A:") +
			     number(decoded.audio_frames) + QStringLiteral(" · błędy V:") +
			     number(decoded.video_errors) + QStringLiteral(" A:") + number(decoded.audio_errors));
}

void DockPanel::submit_credentials(bool create_account)
{
	// Set before login() so that the attempt uses the address now in the field. fromUserInput()
	// accepts a bare host name and supplies the scheme.
	session->set_server_url(QUrl::fromUserInput(server_edit->text()));
	session->login(login_edit->text(), password_edit->text(), create_account);
}

// Reacts to the exact status words that start or end a connection; other texts are left as the
// label already shows them.
void DockPanel::on_status_changed(const QString &status)
{
	if (status == QLatin1String("connected")) {
		const bool send_audio = send_audio_check->isChecked();
		if (video_source_combo->currentText().isEmpty() ||
		    (send_audio && audio_source_combo->currentText().isEmpty())) {
			// Receiving works without any chosen source, so this is a hint and not an error.
			// Completing the choice later starts the sender from apply_choices().
			status_label->setText(
				send_audio ? QStringLiteral("Połączono — odbiór aktywny; wybierz obraz i audio, aby "
							    "także wysyłać")
					   : QStringLiteral(
						     "Połączono — odbiór aktywny; wybierz obraz, aby także wysyłać"));
		} else {
			sender->start(session->transport());
		}
	} else if (status == QLatin1String("disconnected") || status == QLatin1String("failed") ||
		   status == QLatin1String("closed")) {
		// All three words mean that the transport the sender was feeding is no longer usable.
		sender->stop();
	}
}

void DockPanel::on_master_switch(bool on)
{
	// Sending ends before the session closes the transport underneath it.
	if (!on)
		sender->stop();
	session->set_enabled(on);

	set_login_fields_enabled(on);
	set_media_choices_enabled(on);
	// Off in both directions: switching on still requires a login, and on_authenticated() then
	// opens the room fields. The call also lifts the read-only state left by an earlier room.
	set_room_fields_enabled(false);

	if (on) {
		// Picks up sources added, renamed or removed in OBS while the switch was off.
		refresh_devices();
	} else {
		room_code_label->setText(kRoomCodeHint);
		media_label->setText(kMediaOff);
		link_label->clear();
	}
}

void DockPanel::on_authenticated(const QString &username)
{
	// A login answer can arrive after the user has switched Duetcast off; acting on it would
	// enable room fields that have to stay disabled.
	if (!master_switch->isChecked())
		return;
	refresh_devices();
	status_label->setText(QStringLiteral("Zalogowano jako ") + username);
	// The password is not kept in the field once the login has succeeded.
	password_edit->clear();
	// They stay disabled until the master switch is turned off and on again, which is what enables
	// them.
	set_login_fields_enabled(false);
	set_room_fields_enabled(true);
}

void DockPanel::on_room_ready(const QString &invite_code)
{
	refresh_devices();
	apply_choices();
	room_code_label->setText(QStringLiteral("Kod pokoju: ") + invite_code +
				 QStringLiteral(" — wpisz go na drugim PC"));
	// One room at a time: both buttons stay disabled until set_room_fields_enabled(true) runs
	// after the next login.
	create_room_button->setEnabled(false);
	join_button->setEnabled(false);
	// Inside a room a changed name or code would do nothing, so they can be read but not edited.
	room_name_edit->setReadOnly(true);
	invite_code_edit->setReadOnly(true);
}

void DockPanel::on_send_audio_toggled(bool checked)
{
	// The same rule as in set_media_choices_enabled(): the list is usable only with the switch on
	// and sound to be sent. Change both together.
	audio_source_combo->setEnabled(master_switch->isChecked() && checked);
	apply_choices();
}

void DockPanel::set_login_fields_enabled(bool enabled)
{
	// The element type is spelled out because the braces mix different widget classes, from which
	// no common type can be deduced.
	for (QWidget *field :
	     std::initializer_list<QWidget *>{server_edit, login_edit, password_edit, login_button, register_button})
		field->setEnabled(enabled);
}

void DockPanel::set_media_choices_enabled(bool enabled)
{
	video_source_combo->setEnabled(enabled);
	// No sound source to choose while sound is not sent.
	audio_source_combo->setEnabled(enabled && send_audio_check->isChecked());
	for (QWidget *field :
	     std::initializer_list<QWidget *>{send_audio_check, encoder_combo, quality_combo, refresh_button})
		field->setEnabled(enabled);
}

// Resets the fields for a new room whichever way it is called. The read-only state set by
// on_room_ready() is separate from being enabled, so without clearing it here the name and code
// could not be edited after the next login.
void DockPanel::set_room_fields_enabled(bool enabled)
{
	room_name_edit->setReadOnly(false);
	invite_code_edit->setReadOnly(false);
	for (QWidget *field :
	     std::initializer_list<QWidget *>{room_name_edit, create_room_button, invite_code_edit, join_button})
		field->setEnabled(enabled);
}
