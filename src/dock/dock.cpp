#include "dock/dock.hpp"

#include "dock/dock-panel.hpp"
#include "common/obs-compat.hpp"
#include "log/duetcast-log.hpp"
#include "log/guarded.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QWidget>
#include <obs-frontend-api.h>

namespace {

// OBS frees its context right after this event, long before it destroys the docks: switching off
// here releases the private output, encoders, view and sources while libobs can still take them.
void switch_off_on_exit(enum obs_frontend_event event, void *data)
{
	if (event == OBS_FRONTEND_EVENT_EXIT)
		korvan::guarded("switch_off_on_exit", [data] { static_cast<QCheckBox *>(data)->setChecked(false); });
}

} // namespace

QWidget *create_dock_widget()
{
	return DockPanel::create();
}

void build_dock()
{
	// Creating a widget without a QApplication aborts the whole process.
	if (!qobject_cast<QApplication *>(QCoreApplication::instance())) {
		KD_LOG(LOG_INFO, "no Qt application: dock not built");
		return;
	}
	QWidget *widget = create_dock_widget();
	auto *master = widget->findChild<QCheckBox *>(QStringLiteral("master_switch"));
	if (master) {
		obs_frontend_add_event_callback(switch_off_on_exit, master);
		QObject::connect(master, &QObject::destroyed,
				 [master]() { obs_frontend_remove_event_callback(switch_off_on_exit, master); });
	}
	obs_frontend_add_dock_by_id("korvan-duetcast-dock", "Korvan Duetcast", widget);
}
