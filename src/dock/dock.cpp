#include "dock/dock.hpp"

#include "dock/dock-panel.hpp"
#include "plugin/obs-compat.hpp"
#include "plugin/plugin-log.hpp"

#include <QApplication>
#include <QWidget>
#include <obs-frontend-api.h>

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
	obs_frontend_add_dock_by_id("korvan-duetcast-dock", "Korvan Duetcast", create_dock_widget());
}
