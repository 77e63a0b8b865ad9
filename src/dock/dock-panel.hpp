// The dock's widgets and the objects they drive, with every reaction. The panel keeps no state of
// its own beyond the link line's byte count: each reaction reads the widgets as they are when it
// runs. The dock widget owns all the
// objects through Qt parenthood; the panel lives as long as the connections that use it.
#pragma once

#include <obs.h>

#include <QElapsedTimer>

#include <cstdint>
#include <memory>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSettings;
class QString;
class QTimer;
class QVBoxLayout;
class QWidget;

namespace korvan {
class DuetcastSession;
class ObsMediaSender;
} // namespace korvan

class DockPanel {
public:
	// Builds the dock widget, its session, sender, settings and timer, and wires them; the
	// caller owns the widget.
	static QWidget *create();

private:
	DockPanel() = default;

	void create_widgets();
	void restore_choices();
	void wire_choices(const std::shared_ptr<DockPanel> &self);
	void fill_column(QVBoxLayout *column);
	void wire_session(const std::shared_ptr<DockPanel> &self);

	// Hands every choice to the sender, saves it, and starts sending when everything is ready.
	void apply_choices();
	// Lists OBS's input sources again, keeping the chosen ones chosen.
	void refresh_devices();
	static bool add_source_to_lists(void *param, obs_source_t *source);
	void update_media_status();
	void submit_credentials(bool create_account);
	void on_status_changed(const QString &status);
	void on_master_switch(bool on);
	void on_authenticated(const QString &username);
	void on_room_ready(const QString &invite_code);
	void on_send_audio_toggled(bool checked);

	void set_login_fields_enabled(bool enabled);
	void set_media_choices_enabled(bool enabled);
	void set_room_fields_enabled(bool enabled);

	QWidget *dock_widget = nullptr;
	korvan::DuetcastSession *session = nullptr;
	korvan::ObsMediaSender *sender = nullptr;
	QSettings *dock_settings = nullptr;
	QTimer *media_timer = nullptr;

	QLabel *title_label = nullptr;
	QCheckBox *master_switch = nullptr;
	QLabel *status_label = nullptr;
	QLabel *media_label = nullptr;
	QLabel *link_label = nullptr;
	// The received byte count at the last status tick, and the time since it.
	uint64_t last_bytes_received = 0;
	uint64_t last_network_bytes_sent = 0;
	QElapsedTimer link_clock;
	QLineEdit *server_edit = nullptr;
	QLineEdit *login_edit = nullptr;
	QLineEdit *password_edit = nullptr;
	QPushButton *login_button = nullptr;
	QPushButton *register_button = nullptr;
	QLineEdit *room_name_edit = nullptr;
	QPushButton *create_room_button = nullptr;
	QLineEdit *invite_code_edit = nullptr;
	QPushButton *join_button = nullptr;
	QLabel *room_code_label = nullptr;
	QComboBox *video_source_combo = nullptr;
	QComboBox *audio_source_combo = nullptr;
	QCheckBox *send_audio_check = nullptr;
	QComboBox *encoder_combo = nullptr;
	QComboBox *quality_combo = nullptr;
	QPushButton *refresh_button = nullptr;
	QLabel *devices_label = nullptr;
	QLabel *info_label = nullptr;
};
